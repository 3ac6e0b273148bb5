#pragma once
// Hex text to bytes, for log dumps read from the module and for the log tool.
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace tandrel::devlog {

// Text that is not hex: "Invalid hex text: odd number of digits", "Invalid hex text: 'zz' at
// offset 12".
class HexError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Two hex digits per byte, upper or lower case, nothing else (no spaces, no prefix); "" gives no
// bytes. Throws HexError naming the first bad pair and its offset, or an odd digit count.
std::vector<std::uint8_t> hex_to_bytes(std::string_view text);

}  // namespace tandrel::devlog
