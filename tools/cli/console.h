#pragma once
// Standard output, error and input of the command-line tools, the end of the process, and what
// Ctrl-C, SIGTERM, SIGHUP and a broken pipe do. Output is written straight to the descriptors, so
// nothing is ever left in a buffer when the process ends.
//
// Every way of ending (finish, an interrupt, a broken pipe) first releases what the tool has
// registered: its clean-up (closing the serial port, which also ends a read blocked on it in the
// main thread) and a child process that is still running. Whichever ending comes first decides
// how the process ends; a later one only waits for it.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tandrel::cli {

// Blocks SIGINT, SIGTERM and SIGHUP in this thread and every thread started afterwards, ignores SIGPIPE,
// and starts the thread that answers those signals. Call before any other thread exists.
// SIGINT: release, exit 0 and print nothing more; while InterruptibleWork is under way, print
// "Interrupted" on standard error and exit 130 instead.
// SIGTERM and SIGHUP: the same clean-up, then the process dies of that signal as a killed
// process should.
void install_interrupt_handler();

// What an ending releases first; replaces the previous one (an empty function: nothing).
void set_interrupt_cleanup(std::function<void()> cleanup);

// Sets the clean-up for as long as it lives, so that no ending reaches what it refers to once
// that is gone.
class ScopedInterruptCleanup {
  public:
    explicit ScopedInterruptCleanup(std::function<void()> cleanup);
    ~ScopedInterruptCleanup();
    ScopedInterruptCleanup(const ScopedInterruptCleanup&) = delete;
    ScopedInterruptCleanup& operator=(const ScopedInterruptCleanup&) = delete;
};

// Work whose result has not been delivered yet (programming, an image, a log dump, a capture):
// while one lives, an interrupt or a broken pipe cuts it short, says so and ends with status 130,
// so that a script never takes the run for a success. Pure watching (a relay, a wait for a
// device, a question) is no such work and still ends with 0.
class InterruptibleWork {
  public:
    InterruptibleWork();
    ~InterruptibleWork();
    InterruptibleWork(const InterruptibleWork&) = delete;
    InterruptibleWork& operator=(const InterruptibleWork&) = delete;
};

// A child (an interactive terminal) that an ending stops with SIGTERM, giving it up to 2 s to
// restore the user's terminal, then SIGKILL, and reaps; 0 when there is none.
void set_interrupt_child(pid_t child);
// Waits until that child has ended and reaps it (unless an ending does so meanwhile).
void wait_interrupt_child(pid_t child);

// Set when the process is being ended by an interrupt or a broken pipe; the waits watch it.
std::stop_token interrupt_token();

// Writes to standard output. A reader that went away (EPIPE) is a broken pipe: release and exit 0,
// printing nothing (during InterruptibleWork: "Interrupted: ..." and status 130). Any other failure
// (a full disk behind a redirection) ends the process with status 1 and the reason on standard
// error, since the output is then incomplete.
void out(std::string_view text);
// Writes to standard error; failures there are ignored.
void err(std::string_view text);

// One line from standard input without its line end (LF, or CR LF); a last line without a line
// end counts. nullopt at the end of input.
std::optional<std::string> read_input_line();

// Ends the process: releases, writes `message` to standard error and exits with `status`.
// If an interrupt is being handled meanwhile, its ending wins.
[[noreturn]] void finish(int status, std::string_view message = {});

}  // namespace tandrel::cli
