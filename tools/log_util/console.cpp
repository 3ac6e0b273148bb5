#include "tools/log_util/console.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "tools/device/serial_port.h"

namespace tandrel::log_util {
namespace {

// Whoever takes the gate first decides how the process ends; the other side then only waits.
std::mutex gate;
bool ending = false;
tandrel::device::SerialPort* port = nullptr;
std::stop_source stop;

sigset_t handled_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Called with the gate held.
void close_port() {
    if (port) port->close();
}

[[noreturn]] void wait_for_the_end() {
    for (;;) ::pause();  // the thread that took the gate ends the process
}

void answer_signals() {
    sigset_t set = handled_signals();
    for (;;) {
        int sig = 0;
        if (::sigwait(&set, &sig) != 0) continue;
        std::unique_lock lock(gate);
        ending = true;
        stop.request_stop();
        close_port();
        if (sig == SIGTERM) {
            ::signal(SIGTERM, SIG_DFL);
            sigset_t term;
            sigemptyset(&term);
            sigaddset(&term, SIGTERM);
            ::pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
            ::raise(SIGTERM);
        }
        ::_exit(0);
    }
}

// 0, or the errno of the failed write.
int write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace

void install_interrupt_handler() {
    sigset_t set = handled_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    std::thread(answer_signals).detach();
}

void set_interrupt_port(tandrel::device::SerialPort* p) {
    std::lock_guard lock(gate);
    port = p;
}

std::stop_token interrupt_token() {
    return stop.get_token();
}

void out(std::string_view text) {
    const int error = write_all(STDOUT_FILENO, text);
    if (error == 0) return;
    if (error != EPIPE)
        finish(1,
               std::string("Failed to write to standard output: ") + std::strerror(error) + "\n");
    // Broken pipe: end quietly, as after Ctrl-C.
    std::unique_lock lock(gate);
    if (ending) {
        lock.unlock();
        wait_for_the_end();
    }
    ending = true;
    stop.request_stop();
    close_port();
    ::_exit(0);
}

void err(std::string_view text) {
    write_all(STDERR_FILENO, text);
}

std::optional<std::string> read_input_line() {
    std::string line;
    char c = 0;
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of input, or input that cannot be read
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        line += c;
    }
    if (line.empty()) return std::nullopt;
    return line;
}

void finish(int status, std::string_view message) {
    std::unique_lock lock(gate);
    if (ending) {
        lock.unlock();
        wait_for_the_end();
    }
    ending = true;
    close_port();
    err(message);
    // The gate stays taken: a signal arriving now waits while the process ends.
    std::exit(status);
}

}  // namespace tandrel::log_util
