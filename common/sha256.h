#pragma once
// SHA-256 in plain C++: the engine digests the bytes it sends also where there is no Qt (the
// Windows command-line tools), and the digests must be the ones the records carry everywhere.
#include <cstdint>
#include <span>
#include <string>

namespace tandrel {

// The digest of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace tandrel
