#include "tools/updater/debug_terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/cli/console.h"

namespace tandrel::updater {
namespace {

using cli::finish;

constexpr const char* DEFAULT_TERMINAL = "picocom";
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
    cli::set_interrupt_child(pid);
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    cli::wait_interrupt_child(pid);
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

}  // namespace tandrel::updater
