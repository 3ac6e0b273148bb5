/*
 * Runs a program with its standard streams on pipes, collects what it prints and reports how it
 * ended. The constructor forks, execs and returns only once the exec has succeeded, or throws if
 * it failed. The timed waits go through pump, which alternates between a condition and read_some,
 * so output keeps being drained while they wait. Closed descriptors are marked -1 and a collected
 * child is marked by _reaped; the other methods rely on both marks.
 */
#include "common/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

extern char** environ;

namespace tandrel {
namespace {

// Reads errno, so no other call that may change it can come between the failure and this one.
[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void make_pipe(int fds[2]) {
    // Close-on-exec covers the original descriptors only; the copies dup2 makes on 0, 1 and 2 do
    // not inherit the flag and survive the exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno("pipe2");
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The parent's environment with the options' changes applied, as "NAME=VALUE" strings.
std::vector<std::string> child_environment(const ProcessOptions& options) {
    // The map holds the latest whole entry for each name, while order remembers where the name
    // first appeared, so an override keeps its variable's place.
    std::map<std::string, std::string> vars;
    std::vector<std::string> order;
    auto put = [&](const std::string& entry) {
        auto eq = entry.find('=');
        std::string name = entry.substr(0, eq);
        if (!vars.count(name)) order.push_back(name);
        vars[name] = entry;
    };
    for (char** e = environ; e && *e; ++e) put(*e);
    // Removal comes before the additions, so a variable named in both lists ends up set.
    for (const auto& name : options.unset_env) vars.erase(name);
    for (const auto& entry : options.env) put(entry);
    std::vector<std::string> result;
    for (const auto& name : order) {
        auto it = vars.find(name);
        if (it != vars.end()) result.push_back(it->second);
    }
    return result;
}

}  // namespace

Process::Process(std::string program, std::vector<std::string> args, ProcessOptions options)
    : _options(std::move(options)) {
    int in[2] = {-1, -1}, out[2], err[2] = {-1, -1}, status_pipe[2];
    if (!_options.inherit_stdin) make_pipe(in);
    make_pipe(out);
    // A stderr file takes precedence over inheriting: the child opens the file whenever there is
    // no pipe and a file name is given.
    const bool pipe_stderr = !_options.inherit_stderr && _options.stderr_file.empty();
    if (pipe_stderr) make_pipe(err);
    make_pipe(status_pipe);

    // Everything the child needs is prepared before fork: only async-signal-safe calls after it.
    std::vector<std::string> env = child_environment(_options);
    // These arrays point into the strings of env and args, which must not be changed or resized
    // until the exec.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    _pid = ::fork();
    if (_pid < 0) throw_errno("fork");
    if (_pid == 0) {
        // The child starts with default signal handling and nothing blocked, whatever the
        // parent did.
        if (_options.own_group) ::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // Ignored signals stay ignored across an exec, and the constructor ignores SIGPIPE in the
        // parent, so a later child would inherit that without the reset.
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGUSR1}) ::signal(sig, SIG_DFL);
        int report = status_pipe[1];
        // Sends errno to the parent over the report pipe. _exit skips the exit handlers and stream
        // buffers copied from the parent.
        auto fail = [&report] {
            int e = errno;
            (void)!::write(report, &e, sizeof e);
            ::_exit(127);
        };
        if (in[0] >= 0) ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        if (err[1] >= 0) {
            ::dup2(err[1], 2);
        } else if (!_options.stderr_file.empty()) {
            int fd = ::open(_options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0) fail();
            ::dup2(fd, 2);
        }
        // Keep only stdio and the exec report pipe (close-on-exec): no fd of the parent leaks in.
        if (report != 3) {
            ::dup3(report, 3, O_CLOEXEC);
            // The fail lambda holds report by reference, so it now writes to 3; the old descriptor
            // is closed next.
            report = 3;
        }
        ::close_range(4, ~0U, 0);
        if (!_options.cwd.empty() && ::chdir(_options.cwd.c_str()) != 0) fail();
        ::execvpe(argv[0], argv.data(), envp.data());
        fail();
    }
    // Also from here, so a kill right after start reaches the group.
    if (_options.own_group) ::setpgid(_pid, _pid);
    // The parent must drop the child's ends: while it held the write ends itself, neither the
    // output pipes nor the report pipe would ever reach end of file.
    close_fd(in[0]);
    ::close(out[1]);
    close_fd(err[1]);
    ::close(status_pipe[1]);
    _in = in[1];
    _out_fd = out[0];
    _err_fd = err[0];

    // A successful exec closes the last write end and the read returns 0; a failed start delivers
    // a whole int with the child's errno.
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(status_pipe[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    ::close(status_pipe[0]);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        // The destructor does not run when a constructor throws, so the child and the pipes are
        // cleaned up here. errno is set last because the cleanup may change it.
        reap(true);
        close_fd(_in);
        close_fd(_out_fd);
        close_fd(_err_fd);
        errno = child_errno;
        throw_errno("cannot start " + program);
    }
    ::fcntl(_out_fd, F_SETFL, O_NONBLOCK);
    // Non-blocking reads let read_some empty a pipe and stop at EAGAIN instead of hanging.
    if (_err_fd >= 0) ::fcntl(_err_fd, F_SETFL, O_NONBLOCK);
    if (_in >= 0) {
        // The parent must not die of SIGPIPE when the child stops reading its stdin.
        ::signal(SIGPIPE, SIG_IGN);
        if (!_options.stdin_data.empty()) write_stdin(_options.stdin_data);
        if (!_options.keep_stdin_open) close_stdin();
    }
}

Process::~Process() {
    if (!_reaped) {
        kill_group();
        // Blocking is fine after SIGKILL, and collecting the child leaves no zombie.
        reap(true);
    }
    close_fd(_in);
    close_fd(_out_fd);
    close_fd(_err_fd);
}

void Process::kill_group() {
    if (_pid > 0) {
        // A negative pid addresses the whole process group, which includes descendants that stayed
        // in it.
        if (_options.own_group) ::kill(-_pid, SIGKILL);
        ::kill(_pid, SIGKILL);
    }
}

bool Process::reap(bool block) {
    // The status can be collected only once, so later calls answer from the stored flag.
    if (_reaped) return true;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(_pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == _pid) {
        _reaped = true;
        _status = status;
    }
    return _reaped;
}

// Returns true if poll reported activity, even if that was only an end of file, and false on a
// timeout, a poll error or when both pipes are closed.
bool Process::read_some(int timeout_ms) {
    pollfd fds[2];
    int count = 0;
    if (_out_fd >= 0) fds[count++] = {_out_fd, POLLIN, 0};
    if (_err_fd >= 0) fds[count++] = {_err_fd, POLLIN, 0};
    if (count == 0) return false;
    int r = ::poll(fds, count, timeout_ms);
    if (r <= 0) return false;
    char buffer[4096];
    for (int i = 0; i < count; ++i) {
        // Any event counts, not just POLLIN: a hang-up has to reach the read below, which then
        // sees the end of file.
        if (!fds[i].revents) continue;
        int& fd = fds[i].fd == _out_fd ? _out_fd : _err_fd;
        std::string& sink = fds[i].fd == _out_fd ? _out : _err;
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                sink.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) close_fd(fd);
            break;
        }
    }
    return true;
}

// The condition is tested before the deadline, so a zero timeout still gets one check.
template <typename Done>
bool Process::pump(Clock::time_point deadline, Done done) {
    for (;;) {
        if (done()) return true;
        auto now = Clock::now();
        if (now >= deadline) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (_out_fd < 0 && _err_fd < 0) {
            // Both pipes closed: nothing more can arrive, but the child may still be running.
            if (reap(false)) return done();
            ::usleep(10000);
            continue;
        }
        // The cast drops fractions, so 0.4 ms left would become a busy poll of 0; adding 1 avoids
        // that. The cap of 200 ms makes the condition run regularly even when the child is silent.
        read_some(static_cast<int>(std::min<long long>(left.count() + 1, 200)));
    }
}

bool Process::wait_for_stdout(std::string_view needle, std::chrono::milliseconds timeout) {
    // Searches everything collected so far, so text that arrived before the call matches at once.
    return pump(Clock::now() + timeout, [&] { return _out.find(needle) != std::string::npos; });
}

bool Process::wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout) {
    return pump(Clock::now() + timeout, [&] { return _err.find(needle) != std::string::npos; });
}

void Process::write_stdin(std::string_view data) {
    while (!data.empty() && _in >= 0) {
        // A pipe may take only part of the data, so the loop continues with the remainder.
        ssize_t n = ::write(_in, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // the child closed its stdin
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

void Process::close_stdin() {
    close_fd(_in);
}

void Process::close_stdout() {
    close_fd(_out_fd);
}

void Process::send_signal(int signal) {
    // Once the child is collected, its pid may belong to another process.
    if (!_reaped) ::kill(_pid, signal);
}

ProcessResult Process::result() const {
    ProcessResult result;
    result.out = _out;
    result.err = _err;
    if (WIFEXITED(_status)) {
        result.exited = true;
        result.exit_code = WEXITSTATUS(_status);
    } else if (WIFSIGNALED(_status)) {
        result.term_signal = WTERMSIG(_status);
    }
    return result;
}

std::optional<int> Process::try_wait(std::chrono::milliseconds timeout) {
    // Only the exit counts here; output may still be in the pipes and is left for a later wait.
    if (!pump(Clock::now() + timeout, [&] { return reap(false); })) return std::nullopt;
    return result().status_code();
}

ProcessResult Process::wait(std::chrono::milliseconds timeout) {
    // Requires the end of both streams as well as the exit, so no output is lost. A descendant
    // that keeps a pipe open therefore holds this up until the timeout.
    bool finished =
        pump(Clock::now() + timeout, [&] { return _out_fd < 0 && _err_fd < 0 && reap(false); });
    if (!finished) {
        kill_group();
        reap(true);
        // Whatever is still in the pipes belongs to the record of what happened.
        while (read_some(0)) {
        }
    }
    close_fd(_in);
    ProcessResult r = result();
    r.timed_out = !finished;
    return r;
}

ProcessResult Process::wait() {
    return wait(_options.timeout);
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
    Process process(program, args, options);
    return process.wait();
}

}  // namespace tandrel
