#include "tools/updater/port_table.h"

#include <algorithm>

#include <fmt/format.h>

namespace tandrel::updater {
namespace {

constexpr std::size_t COLUMN_GAP = 2;

std::string padded(std::string text, std::size_t width) {
    if (text.size() < width) text.resize(width, ' ');
    return text;
}

// Control characters shown escaped: a registered port's name is text from a file, and written raw
// it could retitle or clear the terminal, or forge a row. C1 controls (U+0080 to U+009F, which
// some terminals obey) count too.
std::string printable(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                        static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c1) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[++i]));
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

std::string format_port_table(const tandrel::device::PortMap& ports) {
    std::size_t longest = 0;
    for (const auto& [path, entry] : ports) longest = std::max(longest, printable(path).size());
    const std::size_t width = longest + COLUMN_GAP;
    std::string table = padded("Port", width) + " Description\n";
    for (const auto& [path, entry] : ports)
        table += padded(printable(path), width) + " " + printable(entry->DisplayName) + "\n";
    return table;
}

}  // namespace tandrel::updater
