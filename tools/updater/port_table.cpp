#include "tools/updater/port_table.h"

#include <algorithm>

namespace tandrel::updater {
namespace {

constexpr std::size_t COLUMN_GAP = 2;

std::string padded(std::string text, std::size_t width) {
    if (text.size() < width) text.resize(width, ' ');
    return text;
}

}  // namespace

std::string format_port_table(const tandrel::device::PortMap& ports) {
    std::size_t longest = 0;
    for (const auto& [path, entry] : ports) longest = std::max(longest, path.size());
    const std::size_t width = longest + COLUMN_GAP;
    std::string table = padded("Port", width) + " Description\n";
    for (const auto& [path, entry] : ports)
        table += padded(path, width) + " " + entry->DisplayName + "\n";
    return table;
}

}  // namespace tandrel::updater
