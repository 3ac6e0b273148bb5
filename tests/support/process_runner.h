#pragma once
// Runs a program as a child process for end-to-end tests: pipes for stdin, stdout and stderr,
// extra environment, a time-out after which the whole process group is killed.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tandrel::test {

struct ProcessOptions {
    // Variables removed from the test's own environment...
    std::vector<std::string> unset_env;
    // ...then "NAME=VALUE" entries added to it (or replacing what is there).
    std::vector<std::string> env;
    // Written to the child's standard input, which is then closed (unless keep_stdin_open).
    std::string stdin_data;
    bool keep_stdin_open = false;
    // Working directory of the child; empty: the test's own.
    std::string cwd;
    // After this the process group is killed and the result says timed_out.
    std::chrono::milliseconds timeout{60000};
};

struct ProcessResult {
    bool timed_out = false;
    bool exited = false;  // ended by exit(); false when killed by a signal
    int exit_code = -1;   // valid when exited
    int term_signal = 0;  // valid when !exited
    std::string out;
    std::string err;
};

// A started child in its own process group. The destructor kills the group if it still runs.
class Process {
  public:
    Process(std::string program, std::vector<std::string> args, ProcessOptions options = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return _pid; }

    // Reads output until stdout (or stderr) contains `needle` or the time-out passes.
    bool wait_for_stdout(std::string_view needle, std::chrono::milliseconds timeout);
    bool wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout);
    // Output gathered so far.
    const std::string& out() const { return _out; }
    const std::string& err() const { return _err; }

    void write_stdin(std::string_view data);
    void close_stdin();
    // Closes our end of the child's stdout, so its next write there fails (broken pipe).
    void close_stdout();
    void send_signal(int signal);

    // Waits for the end (reading all output); kills the group after `timeout`.
    ProcessResult wait(std::chrono::milliseconds timeout);
    // Waits with the time-out given at start.
    ProcessResult wait();

  private:
    using Clock = std::chrono::steady_clock;
    // Reads whatever is available until `done()` or the deadline; true if `done()` held.
    template <typename Done>
    bool pump(Clock::time_point deadline, Done done);
    bool read_some(int timeout_ms);
    bool reap(bool block);
    void kill_group();

    pid_t _pid = -1;
    int _in = -1;
    int _out_fd = -1;
    int _err_fd = -1;
    bool _reaped = false;
    int _status = 0;
    std::string _out;
    std::string _err;
    ProcessOptions _options;
};

// Starts the program, feeds stdin_data, waits for its end within options.timeout.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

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
