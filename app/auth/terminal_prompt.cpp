#include "app/auth/terminal_prompt.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <optional>

#include "app/auth/auth_errors.h"
#include "common/unique_fd.h"

namespace tandrel::app::zentrik_auth {

namespace {

constexpr int RESTORING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What a signal handler needs to put the terminal back: plain data, set before echo goes off.
std::atomic<int> echo_off_fd{-1};
struct termios saved_termios;
struct sigaction saved_actions[std::size(RESTORING_SIGNALS)];

void restore_echo() {
    const int fd = echo_off_fd.exchange(-1);
    if (fd >= 0) tcsetattr(fd, TCSANOW, &saved_termios);
}

void on_signal(int signal) {
    restore_echo();
    for (std::size_t i = 0; i < std::size(RESTORING_SIGNALS); ++i)
        if (RESTORING_SIGNALS[i] == signal) sigaction(signal, &saved_actions[i], nullptr);
    // Blocked until this handler returns, then handled as before we came.
    raise(signal);
}

int open_terminal() {
    return ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
}

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// One line without its line end (LF or CR LF); nullopt at the end of input or on an error.
std::optional<std::string> read_line(int fd) {
    std::string line;
    for (;;) {
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) {
            if (line.empty()) return std::nullopt;
            break;
        }
        if (c == '\n') break;
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

[[noreturn]] void no_terminal() {
    throw SignInRequiredError(NO_TERMINAL_TEXT);
}

// Echo off for its lifetime, with the signals above restoring it.
class EchoOff {
  public:
    explicit EchoOff(int fd) {
        struct termios current;
        if (tcgetattr(fd, &current) != 0) return;
        saved_termios = current;
        struct sigaction action {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(RESTORING_SIGNALS); ++i)
            sigaction(RESTORING_SIGNALS[i], &action, &saved_actions[i]);
        echo_off_fd.store(fd);
        current.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
        tcsetattr(fd, TCSANOW, &current);
        _active = true;
    }
    ~EchoOff() {
        if (!_active) return;
        restore_echo();
        for (std::size_t i = 0; i < std::size(RESTORING_SIGNALS); ++i)
            sigaction(RESTORING_SIGNALS[i], &saved_actions[i], nullptr);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    bool _active = false;
};

}  // namespace

bool has_terminal() {
    const UniqueFd tty(open_terminal());
    return tty.get() >= 0;
}

void restore_terminal() {
    restore_echo();
}

std::string TerminalPrompter::get_username() {
    if (!has_terminal()) no_terminal();
    write_all(STDERR_FILENO, USERNAME_PROMPT);
    auto name = read_line(STDIN_FILENO);
    if (!name || name->empty()) throw SignInRequiredError("No device manager user name was given.");
    return *name;
}

std::string TerminalPrompter::get_password() {
    const UniqueFd tty(open_terminal());
    if (tty.get() < 0) no_terminal();
    std::optional<std::string> password;
    {
        const EchoOff quiet(tty.get());
        // Asked only once echo is off, so nothing typed after the prompt shows.
        write_all(tty.get(), PASSWORD_PROMPT);
        password = read_line(tty.get());
    }
    // The Enter key was not echoed either.
    write_all(tty.get(), "\n");
    if (!password || password->empty()) throw SignInRequiredError("No password was given.");
    return *password;
}

}  // namespace tandrel::app::zentrik_auth
