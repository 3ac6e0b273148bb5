#pragma once
// Writing a file that must be there whole or not at all (a log's safety copy before a purge).
#include <cstdint>
#include <filesystem>
#include <span>

namespace tandrel {

// Writes `bytes` to a temporary file beside `path`, has the system put it on disk, then gives
// it the name `path` (replacing a file of that name). On failure nothing is left under either
// name and std::runtime_error carries the system's reason.
void write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace tandrel
