#pragma once
// A temporary file that stays on disk after it is closed: created unique, readable by its owner
// only, in the platform's temporary folder ($TMPDIR or /tmp; %TEMP% on Windows).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tandrel::device {

class TempFile {
  public:
    // "<prefix>XXXXXX" in the temporary folder. Throws DeviceError "Can't create a temporary
    // file in <folder>: <reason>".
    explicit TempFile(std::string_view prefix);
    // Closes it if still open, quietly; the file stays.
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    const std::string& path() const { return _path; }
    // Throws DeviceError "Can't write the temporary file <path>: <reason>".
    void write(std::span<const std::uint8_t> data);
    // Some file systems report a failed write only here; throws as write() does.
    void close();

  private:
    std::string _path;
    std::intptr_t _native = -1;  // descriptor or handle
};

// Deletes a file, ignoring failure (it may already be gone).
void remove_file_quietly(const std::string& path);

}  // namespace tandrel::device
