#pragma once
// UTF-8 decoding of bytes that come from a device: invalid sequences are replaced or dropped.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tandrel::device {

enum class Utf8Errors {
    REPLACE,  // each maximal invalid subpart becomes U+FFFD
    DROP,     // invalid bytes are left out
};

// Valid UTF-8 text from arbitrary bytes.
std::string decode_utf8(std::span<const std::uint8_t> bytes, Utf8Errors errors);

// Length of a sequence at the end of `bytes` that is valid so far but cut short (0 to 3): bytes
// that a relay keeps back until the rest arrives.
std::size_t incomplete_utf8_tail(std::span<const std::uint8_t> bytes);

}  // namespace tandrel::device
