// The console of the command-line tools on Windows. Ctrl-C and Ctrl-Break arrive through
// SetConsoleCtrlHandler on a thread of their own; closing the console window, logging off and
// shutting down take the place of SIGTERM. Output goes straight to the standard handles.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "common/win32_text.h"
#include "tools/cli/console.h"

namespace tandrel::cli {
namespace {

// How long an ending waits for the child to end by itself before it is terminated.
constexpr DWORD CHILD_EXIT_WAIT_MS = 2000;
// The status Windows gives a console program ended by Ctrl-C: what a closed console reports.
constexpr UINT KILLED_BY_CONSOLE = 0xC000013A;

// Whoever takes the gate first decides how the process ends; the other side then only waits.
std::mutex gate;
bool ending = false;
std::function<void()> cleanup;
pid_t child = 0;
std::stop_source stop;
// Pieces of work under way whose result has not been delivered yet. Atomic, not under the gate:
// the work unwinds on the main thread while an ending holds the gate.
std::atomic<int> work{0};

// How an ending that cuts work short tells the caller: the status a shell gives Ctrl-C.
constexpr UINT INTERRUPTED_STATUS = 130;

// Called with the gate held. A terminal sharing our console got the same Ctrl-C; it is given
// time to end by itself and then terminated.
void end_child() {
    if (child <= 0) return;
    HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(child));
    if (h) {
        if (::WaitForSingleObject(h, CHILD_EXIT_WAIT_MS) != WAIT_OBJECT_0) {
            ::TerminateProcess(h, KILLED_BY_CONSOLE);
            ::WaitForSingleObject(h, INFINITE);
        }
        ::CloseHandle(h);
    }
    child = 0;
}

// Called with the gate held.
void release() {
    if (cleanup) cleanup();
    end_child();
}

// Ends at once, as _exit does: no destructors and no library clean-up on other threads' locks.
[[noreturn]] void exit_now(UINT status) {
    ::TerminateProcess(::GetCurrentProcess(), status);
    std::_Exit(static_cast<int>(status));
}

[[noreturn]] void wait_for_the_end() {
    for (;;) ::Sleep(INFINITE);  // the thread that took the gate ends the process
}

std::unique_lock<std::mutex> take_the_end() {
    std::unique_lock lock(gate);
    if (ending) {
        lock.unlock();
        wait_for_the_end();
    }
    ending = true;
    return lock;
}

// 0, or the Windows error of the failed write.
DWORD write_all(DWORD which, std::string_view text) {
    HANDLE h = ::GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
    while (!text.empty()) {
        DWORD written = 0;
        if (!::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
            return ::GetLastError();
        }
        text.remove_prefix(written);
    }
    return 0;
}

BOOL WINAPI answer_control(DWORD event) {
    std::unique_lock lock(gate);
    if (ending) {
        lock.unlock();
        wait_for_the_end();
    }
    ending = true;
    // Taken before the stop: the work unwinds as soon as it sees the request.
    const bool cut_short = work.load() > 0;
    stop.request_stop();
    release();
    if (cut_short) write_all(STD_ERROR_HANDLE, "\nInterrupted\n");
    // Ctrl-C and Ctrl-Break: exit 0 (130 when work was cut short). Closing the console (or the
    // session) kills the process, as SIGTERM does on Linux.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) exit_now(KILLED_BY_CONSOLE);
    exit_now(cut_short ? INTERRUPTED_STATUS : 0);
}

}  // namespace

void install_interrupt_handler() {
    ::SetConsoleCtrlHandler(answer_control, TRUE);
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
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(c));
    if (h) {
        ::WaitForSingleObject(h, INFINITE);
        ::CloseHandle(h);
    }
    std::lock_guard lock(gate);
    if (child == c) child = 0;
}

std::stop_token interrupt_token() {
    return stop.get_token();
}

void out(std::string_view text) {
    const DWORD error = write_all(STD_OUTPUT_HANDLE, text);
    if (error == 0) return;
    if (error != ERROR_BROKEN_PIPE && error != ERROR_NO_DATA) {
        finish(1, "Failed to write to standard output: " + win32::error_text(error) + "\n");
    }
    // The reader went away: end as after Ctrl-C.
    auto lock = take_the_end();
    const bool cut_short = work.load() > 0;
    stop.request_stop();
    release();
    if (cut_short) {
        write_all(STD_ERROR_HANDLE, "\nInterrupted: standard output was closed\n");
        exit_now(INTERRUPTED_STATUS);
    }
    exit_now(0);
}

void err(std::string_view text) {
    write_all(STD_ERROR_HANDLE, text);
}

std::optional<std::string> read_input_line() {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    std::string line;
    char c = 0;
    for (;;) {
        DWORD n = 0;
        // End of input, a broken pipe or input that cannot be read all end the line.
        if (!::ReadFile(in, &c, 1, &n, nullptr) || n == 0) break;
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
    lock.release();
    std::exit(status);
}

}  // namespace tandrel::cli
