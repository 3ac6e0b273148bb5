#include "tools/cli/console.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace tandrel::cli {
namespace {

// How long an ending waits for the child to restore the user's terminal.
constexpr auto CHILD_EXIT_WAIT = std::chrono::seconds(2);
constexpr auto CHILD_POLL = std::chrono::milliseconds(20);

// Whoever takes the gate first decides how the process ends; the other side then only waits.
std::mutex gate;
bool ending = false;
std::function<void()> cleanup;
pid_t child = 0;
std::stop_source stop;

sigset_t handled_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Called with the gate held.
void end_child() {
    if (child <= 0) return;
    ::kill(child, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + CHILD_EXIT_WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
        pid_t r = ::waitpid(child, nullptr, WNOHANG);
        if (r == child || (r < 0 && errno == ECHILD)) break;
        std::this_thread::sleep_for(CHILD_POLL);
    }
}

// Called with the gate held.
void release() {
    if (cleanup) cleanup();
    end_child();
}

[[noreturn]] void wait_for_the_end() {
    for (;;) ::pause();  // the thread that took the gate ends the process
}

// Takes the gate for good, or waits for whoever already has it to end the process.
std::unique_lock<std::mutex> take_the_end() {
    std::unique_lock lock(gate);
    if (ending) {
        lock.unlock();
        wait_for_the_end();
    }
    ending = true;
    return lock;
}

void answer_signals() {
    sigset_t set = handled_signals();
    for (;;) {
        int sig = 0;
        if (::sigwait(&set, &sig) != 0) continue;
        std::unique_lock lock(gate);
        ending = true;
        stop.request_stop();
        release();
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

void set_interrupt_cleanup(std::function<void()> c) {
    std::lock_guard lock(gate);
    cleanup = std::move(c);
}

ScopedInterruptCleanup::ScopedInterruptCleanup(std::function<void()> c) {
    set_interrupt_cleanup(std::move(c));
}

ScopedInterruptCleanup::~ScopedInterruptCleanup() {
    set_interrupt_cleanup({});
}

void set_interrupt_child(pid_t c) {
    std::lock_guard lock(gate);
    child = c;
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
    auto lock = take_the_end();
    stop.request_stop();
    release();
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
    auto lock = take_the_end();
    release();
    err(message);
    // The gate stays taken (the lock is never released): a signal arriving now waits while the
    // process ends.
    lock.release();
    std::exit(status);
}

}  // namespace tandrel::cli
