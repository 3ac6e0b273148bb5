#pragma once
// The JSON texts that announce an update and each file's transfer to the window. Members keep
// their order, ", " and ": " separate them, and non-ASCII characters are escaped, so the window
// and the command-line tools read the same text.
#include <cstdint>
#include <string>

namespace tandrel::app {

// {"name": "<name>"}
std::string update_begin_message(const std::string& name);
// {"name": "<name>", "file_size": <size>}
std::string update_step_begin_message(const std::string& name, std::uint64_t file_size);

}  // namespace tandrel::app
