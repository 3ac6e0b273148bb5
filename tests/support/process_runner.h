#pragma once
// What end-to-end tests share: running a program as a child process, temporary folders, files.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/child_process.h"

namespace tandrel::test {

// The end-to-end tests run their programs with the shared child-process runner.
using tandrel::Process;
using tandrel::ProcessOptions;
using tandrel::ProcessResult;
using tandrel::run_process;

// A fresh private folder (mkdtemp under $TMPDIR or /tmp), removed with its contents on destruction.
class TempDir {
  public:
    explicit TempDir(std::string_view prefix = "tandrel-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return _path; }
    std::string file(std::string_view name) const { return _path + "/" + std::string(name); }
    std::filesystem::path operator/(std::string_view name) const { return file(name); }

  private:
    std::string _path;
};

// Writes bytes to a file (creating or replacing it); throws on failure.
void write_file(const std::string& path, std::string_view bytes);
// Reads a whole file; throws on failure.
std::string read_file(const std::string& path);

}  // namespace tandrel::test
