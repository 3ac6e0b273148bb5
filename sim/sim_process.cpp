#include "sim/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tandrel::sim {

namespace {

using Clock = std::chrono::steady_clock;

// Reaping polls waitpid; this is how often.
constexpr std::chrono::milliseconds REAP_POLL{5};

int status_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Reads one line from the pipe, or throws after the deadline. Nothing but the line is consumed
// beyond what the child wrote at once.
std::string read_first_line(int fd, Clock::time_point deadline, bool& eof) {
    std::string line;
    eof = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            throw std::runtime_error("module_sim did not print its port in time");
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        if (r == 0) continue;
        char buf[256];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            eof = true;
            return line;
        }
        line.append(buf, static_cast<std::size_t>(n));
        if (auto nl = line.find('\n'); nl != std::string::npos) {
            line.resize(nl);
            return line;
        }
    }
}

}  // namespace

std::filesystem::path SimProcess::executable() {
    // Installed, module_sim sits beside the program that starts it (adapter_sim in /usr/bin); in
    // the build tree it is where this build made it.
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const auto beside = self.parent_path() / "module_sim";
        if (self.filename() != "module_sim" && ::access(beside.c_str(), X_OK) == 0) return beside;
    }
    return TANDREL_MODULE_SIM_PATH;
}

SimProcess::SimProcess(std::vector<std::string> args, std::filesystem::path ports_dir,
                       std::optional<std::filesystem::path> stderr_file)
    : _ports_dir(std::move(ports_dir)) {
    std::vector<std::string> argv_text{executable().string(), "--ports-dir", _ports_dir.string(),
                                       "--exit-with-parent"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    const std::string stderr_path = stderr_file ? stderr_file->string() : std::string();
    if (stderr_file)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child starts with default signal handling and nothing blocked, whatever the test did.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGPIPE, SIGHUP}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int err = ::posix_spawn(&_pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(pipe_fds[1]);
    if (err != 0) {
        ::close(pipe_fds[0]);
        _pid = -1;
        throw std::runtime_error("cannot start " + argv_text[0] + ": " + std::strerror(err));
    }

    bool eof = false;
    try {
        _port = read_first_line(pipe_fds[0], Clock::now() + START_TIMEOUT, eof);
    } catch (...) {
        ::close(pipe_fds[0]);
        stop();
        throw;
    }
    ::close(pipe_fds[0]);
    if (eof || _port.empty()) {
        int status = stop();
        throw std::runtime_error("module_sim ended (status " + std::to_string(status) +
                                 ") without printing its port");
    }
}

SimProcess::~SimProcess() {
    stop();
}

void SimProcess::signal(int sig) {
    if (_pid > 0 && !_status) ::kill(_pid, sig);
}

std::optional<int> SimProcess::reap(bool block) {
    if (_status || _pid <= 0) return _status;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(_pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == _pid) {
        _status = status_code(status);
    } else if (r < 0) {
        _status = -1;  // not our child any more; nothing left to wait for
    }
    return _status;
}

std::optional<int> SimProcess::wait(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (auto s = reap(false)) return s;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(REAP_POLL);
    }
}

int SimProcess::stop() {
    if (_pid <= 0) return _status.value_or(-1);
    if (!_status) {
        ::kill(_pid, SIGTERM);
        if (!wait(STOP_TIMEOUT)) {
            ::kill(_pid, SIGKILL);
            reap(true);
        }
    }
    return _status.value_or(-1);
}

}  // namespace tandrel::sim
