#include "tools/updater/console.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "tools/device/module_update.h"

namespace tandrel::updater {
namespace {

// How long an interrupt waits for the debug terminal to restore the user's terminal.
constexpr auto CHILD_EXIT_WAIT = std::chrono::seconds(2);
constexpr auto CHILD_POLL = std::chrono::milliseconds(20);

// Whoever takes the gate first decides how the process ends; the other side then only waits.
std::mutex gate;
bool ending = false;
tandrel::device::ZentrikModuleUpdate* client = nullptr;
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
void close_port() {
    if (client && client->serial_port()) client->serial_port()->close();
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
        end_child();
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

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

void install_interrupt_handler() {
    sigset_t set = handled_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    std::thread(answer_signals).detach();
}

void set_interrupt_client(tandrel::device::ZentrikModuleUpdate* c) {
    std::lock_guard lock(gate);
    client = c;
}

void set_interrupt_child(pid_t c) {
    std::lock_guard lock(gate);
    child = c;
}

std::stop_token interrupt_token() {
    return stop.get_token();
}

void out(std::string_view text) {
    if (write_all(STDOUT_FILENO, text)) return;
    // Broken pipe: end quietly, as after Ctrl-C.
    std::unique_lock lock(gate);
    if (ending) {
        lock.unlock();
        wait_for_the_end();
    }
    ending = true;
    stop.request_stop();
    close_port();
    end_child();
    ::_exit(0);
}

void err(std::string_view text) {
    write_all(STDERR_FILENO, text);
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

}  // namespace tandrel::updater
