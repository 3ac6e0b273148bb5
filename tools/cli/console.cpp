#include "tools/cli/console.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace tandrel::cli {
namespace {

// How long an ending waits for the child to restore the user's terminal before it is killed; a
// child that ignores SIGTERM must not keep the port.
constexpr auto CHILD_EXIT_WAIT = std::chrono::seconds(2);
constexpr auto CHILD_POLL = std::chrono::milliseconds(20);

// Whoever takes the gate first decides how the process ends; the other side then only waits.
std::mutex gate;
bool ending = false;
std::function<void()> cleanup;
// Signalled and reaped only with the gate held, so a pid is never signalled after it was reaped.
pid_t child = 0;
std::stop_source stop;
// Pieces of work under way whose result has not been delivered yet. Atomic, not under the gate:
// the work unwinds on the main thread while an ending holds the gate.
std::atomic<int> work{0};

// How an ending that cuts work short tells the caller: the shell's status for Ctrl-C.
constexpr int INTERRUPTED_STATUS = 130;

sigset_t handled_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // A closed terminal or a lost SSH session: the same orderly end as SIGTERM.
    sigaddset(&set, SIGHUP);
    return set;
}

// True once `pid` has been reaped (or is no child of ours any more).
bool reaped(pid_t pid, int options) {
    for (;;) {
        pid_t r = ::waitpid(pid, nullptr, options);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        if (r < 0 && errno == EINTR) continue;
        return false;
    }
}

// Called with the gate held.
void end_child() {
    if (child <= 0) return;
    ::kill(child, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + CHILD_EXIT_WAIT;
    bool gone = reaped(child, WNOHANG);
    while (!gone && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(CHILD_POLL);
        gone = reaped(child, WNOHANG);
    }
    if (!gone) {
        ::kill(child, SIGKILL);
        reaped(child, 0);
    }
    child = 0;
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

void answer_signals() {
    sigset_t set = handled_signals();
    for (;;) {
        int sig = 0;
        if (::sigwait(&set, &sig) != 0) continue;
        std::unique_lock lock(gate);
        ending = true;
        // Taken before the stop: the work unwinds as soon as it sees the request.
        const bool cut_short = work.load() > 0;
        stop.request_stop();
        release();
        if (cut_short) write_all(STDERR_FILENO, "\nInterrupted\n");
        if (sig == SIGTERM || sig == SIGHUP) {
            ::signal(sig, SIG_DFL);
            sigset_t term;
            sigemptyset(&term);
            sigaddset(&term, sig);
            ::pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
            ::raise(sig);
        }
        ::_exit(cut_short ? INTERRUPTED_STATUS : 0);
    }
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

InterruptibleWork::InterruptibleWork() {
    ++work;
}

InterruptibleWork::~InterruptibleWork() {
    --work;
}

void set_interrupt_child(pid_t c) {
    std::lock_guard lock(gate);
    child = c;
}

void wait_interrupt_child(pid_t c) {
    // Wait without reaping, so that an ending on another thread never signals a reaped pid.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(c), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(gate);
    if (child == c) {
        reaped(c, 0);
        child = 0;
    }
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
    // Broken pipe: end as after Ctrl-C.
    auto lock = take_the_end();
    const bool cut_short = work.load() > 0;
    stop.request_stop();
    release();
    if (cut_short) {
        write_all(STDERR_FILENO, "\nInterrupted: standard output was closed\n");
        ::_exit(INTERRUPTED_STATUS);
    }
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
