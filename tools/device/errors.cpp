/*
 * Turns low-level failure details into text a user can read. An error number goes through
 * open_failure_text, which pairs a reason with a remedy, while raw reply bytes go through
 * escape_bytes, which yields printable ASCII. TimeoutError takes its message from escape_bytes and
 * keeps the unescaped bytes beside it for callers that need to examine them.
 */
#include "tools/device/errors.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tandrel::device {

// Error numbers with the same remedy share a case. The advice for EACCES and EPERM is picked at
// compile time: on Windows it concerns another program, elsewhere the user's rights.
std::string open_failure_text(const std::string& path, int error_number) {
    std::string reason;
    switch (error_number) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
            reason = "No such port: nothing is plugged in under this name. Plug the device in, or "
                     "choose the port it shows under now.";
            break;
        case EACCES:
        case EPERM:
#ifdef _WIN32
            reason = "Access denied: another program has the port open. Close it (a terminal, "
                     "another Tandrel) and try again.";
#else
            reason = "Permission denied: this user may not use serial ports. Add it to the "
                     "dialout group (sudo usermod -aG dialout $USER), then log out and in again.";
#endif
            break;
        case EBUSY:
            reason = "The port is busy: another program has it open. Close it (a terminal, "
                     "another Tandrel) and try again.";
            break;
        // Zero stands for a failure without an error number, the default in SerialError, so
        // strerror has no cause to describe.
        case 0:
            reason = "Check the cable and the device, then try again.";
            break;
        default:
            reason = fmt::format("{}. Check the cable and the device, then try again.",
                                 std::strerror(error_number));
            break;
    }
    return fmt::format("Failed to open {}\n{}\n", path, reason);
}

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
            // Left single, a backslash followed by the letter n in the data would look like an
            // escaped newline.
            case '\\':
                out += "\\\\";
                break;
            case '\'':
                out += "\\'";
                break;
            default:
                // For example, 0x41 is added as A, while 0x1B becomes \x1b and 0x7F becomes \x7f.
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

// The base class is initialised before _last_line, so escape_bytes reads the vector before it is
// moved from.
TimeoutError::TimeoutError(std::vector<std::uint8_t> last_line)
    : DeviceError(escape_bytes(last_line)), _last_line(std::move(last_line)) {}

}  // namespace tandrel::device
