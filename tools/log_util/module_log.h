#pragma once
// Storing the log read from the module as raw bytes.
#include <cstdint>
#include <span>
#include <string>

namespace tandrel::log_util {

// Creates (or empties) `file`, then writes the log's bytes into it. A file that cannot be
// written throws std::runtime_error naming it and the reason.
void store_log(const std::string& file, std::span<const std::uint8_t> log);

}  // namespace tandrel::log_util
