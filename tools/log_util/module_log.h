#pragma once
// The log on the module: reading its hex dump, storing it as raw bytes, and purging it.
#include <stop_token>
#include <string>

#include "tools/device/serial_port.h"

namespace tandrel::log_util {

// Lines of the dump this short (line end included) carry no log data: the echo, prompts.
inline constexpr std::size_t MAX_NON_DATA_LINE = 16;

// Sends the dump command "x" to a listening bootloader and gathers its hex text: every line longer
// than MAX_NON_DATA_LINE bytes, trimmed of white space at both ends, until 0.5 s pass without a
// line. Serial errors propagate; throws CancelledError when `stop` is requested.
std::string read_log_dump(tandrel::device::SerialPort& port, std::stop_token stop);

// Creates (or empties) `file`, then writes the dump's bytes into it (two hex digits per byte).
// Dump text that is not hex throws HexError and leaves the file created and empty; a file that
// cannot be written throws std::runtime_error naming it and the reason.
void store_log(const std::string& file, const std::string& dump);

enum class PurgeResult { PURGED, FAILED };

// Sends the purge command "!" until a reply line says "purged" or "Fail"; silence or any other
// line sends it again. Serial errors propagate; throws CancelledError when `stop` is requested.
PurgeResult purge_log(tandrel::device::SerialPort& port, std::stop_token stop);

}  // namespace tandrel::log_util
