#pragma once
// Decoding a raw log file into its text, piece by piece, so that a log of any size goes through a
// fixed amount of memory.
#include <functional>
#include <string>
#include <string_view>

namespace tandrel::log_util {

// Bytes read from the file at a time, into one reused buffer.
inline constexpr std::size_t FILE_CHUNK = 1 << 20;

// Hands the decoded text of `file` to `sink` in pieces; the pieces joined are the log's text
// rendering ("No log found" for an empty file), without a line end after it. Throws
// std::runtime_error naming the file and the reason when it cannot be opened or read.
void decode_log_file(const std::string& file, const std::function<void(std::string_view)>& sink);

}  // namespace tandrel::log_util
