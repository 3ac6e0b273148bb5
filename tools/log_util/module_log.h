#pragma once
// Storing the log read from the module as raw bytes.
#include <string>

namespace tandrel::log_util {

// Creates (or empties) `file`, then writes the dump's bytes into it (two hex digits per byte).
// Dump text that is not hex throws HexError and leaves the file created and empty; a file that
// cannot be written throws std::runtime_error naming it and the reason.
void store_log(const std::string& file, const std::string& dump);

}  // namespace tandrel::log_util
