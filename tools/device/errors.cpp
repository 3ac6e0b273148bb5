/*
 * Turns raw reply bytes into printable text, which TimeoutError takes as its message while it
 * keeps the bytes themselves.
 */
#include "tools/device/errors.h"

#include <fmt/format.h>

namespace tandrel::device {

std::string escape_bytes(std::span<const std::uint8_t> bytes) {
    std::string out = "b'";
    for (std::uint8_t b : bytes) {
        switch (b) {
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\'':
                out += "\\'";
                break;
            default:
                // Printable ASCII, 0x20 to 0x7E, stays as it is; 0x7F and 0xFF become \x7f and
                // \xff.
                if (b >= 0x20 && b < 0x7F) {
                    out += static_cast<char>(b);
                } else {
                    out += fmt::format("\\x{:02x}", b);
                }
        }
    }
    out += '\'';
    return out;
}

// The base class is initialised before the member, so the text is made before the move empties
// last_line.
TimeoutError::TimeoutError(std::vector<std::uint8_t> last_line)
    : DeviceError(escape_bytes(last_line)), _last_line(std::move(last_line)) {}

}  // namespace tandrel::device
