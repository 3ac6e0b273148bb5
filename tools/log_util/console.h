#pragma once
// Standard output and error, the purge question's answers, the end of the process, and what
// Ctrl-C, SIGTERM and a broken pipe do. Output is written straight to the descriptors, so nothing
// is ever left in a buffer when the process ends.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tandrel::device {
class SerialPort;
}

namespace tandrel::log_util {

// Blocks SIGINT and SIGTERM in this thread and every thread started afterwards, ignores SIGPIPE,
// and starts the thread that answers those signals. Call before any other thread exists.
// SIGINT: close the port, exit 0 and print nothing more.
// SIGTERM: the same clean-up, then the process dies of SIGTERM as a killed process should.
void install_interrupt_handler();

// The port an interrupt or a broken pipe closes (null: none). Closing it ends a read blocked on
// it in the main thread.
void set_interrupt_port(tandrel::device::SerialPort* port);
// Set when the process is being ended by an interrupt; the waits watch it.
std::stop_token interrupt_token();

// Writes to standard output. A reader that went away (EPIPE) is a broken pipe: the port is closed
// and the process exits 0. Any other failure (a full disk behind a redirection) ends the process
// with status 1 and the reason on standard error, since the output is then incomplete.
void out(std::string_view text);
// Writes to standard error; failures there are ignored.
void err(std::string_view text);

// One line from standard input without its line end (LF, or CR LF); a last line without a line
// end counts. nullopt at the end of input.
std::optional<std::string> read_input_line();

// Ends the process: closes the port, writes `message` to standard error and exits with `status`.
// If an interrupt is being handled meanwhile, its quiet exit 0 wins.
[[noreturn]] void finish(int status, std::string_view message = {});

}  // namespace tandrel::log_util
