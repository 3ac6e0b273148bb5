#pragma once
// Runs a program as a child process: pipes for stdin, stdout and stderr (or the parent's own),
// extra environment, a time-out after which the child is killed. The simulators start one another
// with it and the end-to-end tests start the programs under test. POSIX only.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

struct ProcessOptions {
    // Variables removed from the parent's environment...
    std::vector<std::string> unset_env;
    // ...then "NAME=VALUE" entries added to it (or replacing what is there).
    std::vector<std::string> env;
    // Written to the child's standard input, which is then closed (unless keep_stdin_open).
    std::string stdin_data;
    bool keep_stdin_open = false;
    // The child reads the parent's standard input instead of a pipe.
    bool inherit_stdin = false;
    // The child's standard error goes to the parent's, or to this file (created or emptied),
    // instead of a pipe.
    bool inherit_stderr = false;
    std::string stderr_file;
    // A process group of its own, so a kill reaches whatever the child starts; off, the child
    // stays in the parent's group and gets the terminal's signals with it.
    bool own_group = true;
    // Working directory of the child; empty: the parent's own.
    std::string cwd;
    // After this the child (its group) is killed and the result says timed_out.
    std::chrono::milliseconds timeout{60000};
};

struct ProcessResult {
    bool timed_out = false;
    bool exited = false;  // ended by exit(); false when killed by a signal
    int exit_code = -1;   // valid when exited
    int term_signal = 0;  // valid when !exited
    std::string out;
    std::string err;

    // The status as a shell shows it: the exit code, or 128 + the signal number.
    int status_code() const { return exited ? exit_code : 128 + term_signal; }
};

// A started child. The destructor kills it (its group) if it still runs.
class Process {
  public:
    // Throws std::system_error "cannot start <program>: ..." when it cannot be started.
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
    // Does nothing once the child has been reaped.
    void send_signal(int signal);

    // Waits up to `timeout` for the child to end by itself, reading output meanwhile, and never
    // kills it. Its status_code() when it ended, nothing while it runs on.
    std::optional<int> try_wait(std::chrono::milliseconds timeout);
    // Waits for the end (reading all output); kills after `timeout`.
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
    ProcessResult result() const;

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

}  // namespace tandrel
