#include "tools/updater/debug_terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/cli/console.h"

namespace tandrel::updater {
namespace {

using cli::finish;

constexpr const char* DEFAULT_TERMINAL = "picocom";
// How long a terminal asked to end may take to restore the user's terminal settings before it is
// killed; a terminal that ignores SIGTERM must not keep the port.
constexpr auto TERMINAL_GRACE = std::chrono::seconds(2);
constexpr auto TERMINAL_POLL = std::chrono::milliseconds(20);

// The running terminal, 0 when none. Whoever holds the mutex may signal or reap it, so a pid is
// never signalled after it was reaped (and perhaps reused).
std::mutex child_mutex;
pid_t child = 0;

// True once `pid` has been reaped (or is no child of ours any more).
bool reaped(pid_t pid, int options) {
    for (;;) {
        pid_t r = ::waitpid(pid, nullptr, options);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        if (r < 0 && errno == EINTR) continue;
        return false;
    }
}
constexpr const char* TERMINAL_ENV = "TANDREL_TERMINAL";
constexpr int START_FAILED = 127;

// picocom: 8N1 without flow control, no character mapping in any direction, no banner.
std::vector<std::string> terminal_arguments(const std::string& program, const std::string& port,
                                            long long baudrate) {
    return {program,  "-b",     std::to_string(baudrate),
            "-f",     "n",      "-y",
            "n",      "-d",     "8",
            "-p",     "1",      "--imap",
            "",       "--omap", "",
            "--emap", "",       "-q",
            port};
}

}  // namespace

std::string terminal_program() {
    const char* env = std::getenv(TERMINAL_ENV);
    return env && *env ? env : DEFAULT_TERMINAL;
}

void run_debug_terminal(const std::string& port, long long baudrate) {
    const std::string program = terminal_program();
    std::vector<std::string> args = terminal_arguments(program, port, baudrate);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The child reports a failed exec through this pipe; a successful exec closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        finish(1, std::string("Interactive debug mode could not start ") + program + ": " +
                      std::strerror(errno) + "\n");
    pid_t pid = ::fork();
    if (pid < 0)
        finish(1, std::string("Interactive debug mode could not start ") + program + ": " +
                      std::strerror(errno) + "\n");
    if (pid == 0) {
        // The terminal gets the signals the way a program started from a shell has them.
        sigset_t none;
        sigemptyset(&none);
        ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::close(report[0]);
        ::execvp(argv[0], argv.data());
        int e = errno;
        (void)!::write(report[1], &e, sizeof e);
        ::_exit(START_FAILED);
    }
    ::close(report[1]);
    {
        std::lock_guard lock(child_mutex);
        child = pid;
    }
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);

    // Wait without reaping, so that an ending on another thread never signals a reaped pid.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    {
        std::lock_guard lock(child_mutex);
        if (child == pid) {
            reaped(pid, 0);
            child = 0;
        }
    }
    // An interrupt ended the terminal: the run does not go on while the process ends.
    if (cli::interrupt_token().stop_requested()) {
        for (;;) ::pause();
    }
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        if (child_errno == ENOENT) {
            std::string hint =
                program == DEFAULT_TERMINAL ? "; install the Debian package picocom" : "";
            finish(1, "Interactive debug mode needs the " + program +
                          " program: it was not found on the PATH" + hint + "\n");
        }
        finish(1, "Interactive debug mode could not start " + program + ": " +
                      std::strerror(child_errno) + "\n");
    }
    // However the terminal ended, the user has left it: the run goes on.
}

void end_debug_terminal() {
    std::lock_guard lock(child_mutex);
    if (child <= 0) return;
    ::kill(child, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + TERMINAL_GRACE;
    bool gone = reaped(child, WNOHANG);
    while (!gone && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(TERMINAL_POLL);
        gone = reaped(child, WNOHANG);
    }
    if (!gone) {
        ::kill(child, SIGKILL);
        reaped(child, 0);
    }
    child = 0;
}

}  // namespace tandrel::updater
