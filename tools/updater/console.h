#pragma once
// Standard output and error, the end of the process, and what Ctrl-C, SIGTERM and a broken pipe
// do. Output is written straight to the descriptors, so nothing is ever left in a buffer.
#include <sys/types.h>

#include <stop_token>
#include <string_view>

namespace tandrel::device {
class ZentrikModuleUpdate;
}

namespace tandrel::updater {

// Blocks SIGINT and SIGTERM in this thread and every thread started afterwards, ignores SIGPIPE,
// and starts the thread that answers those signals. Call before any other thread exists.
// SIGINT: close the client's port, end the debug terminal, exit 0 and print nothing.
// SIGTERM: the same clean-up, then the process dies of SIGTERM as a killed process should.
void install_interrupt_handler();

// The client whose port an interrupt or a broken pipe closes (null: none).
void set_interrupt_client(tandrel::device::ZentrikModuleUpdate* client);
// A child (the debug terminal) that an interrupt ends as well; 0 when there is none.
void set_interrupt_child(pid_t child);
// Set when an interrupt is being handled; the client's waits watch it.
std::stop_token interrupt_token();

// Writes to standard output. A write that fails (the reader went away) is a broken pipe:
// the port is closed and the process exits 0.
void out(std::string_view text);
// Writes to standard error; failures there are ignored.
void err(std::string_view text);

// Ends the process: closes the client's port, writes `message` to standard error and exits with
// `status`. If an interrupt is being handled meanwhile, its quiet exit 0 wins.
[[noreturn]] void finish(int status, std::string_view message = {});

}  // namespace tandrel::updater
