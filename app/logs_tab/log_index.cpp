#include "app/logs_tab/log_index.h"

#include <algorithm>

#include "tools/devlog/log_decoder.h"

namespace tandrel::app {

LogIndex index_log(std::span<const std::uint8_t> log) {
    namespace devlog = tandrel::devlog;
    LogIndex index;
    std::size_t position = 0;
    while (position < log.size()) {
        const std::size_t left = log.size() - position;
        if (left < devlog::RECORD_HEADER_SIZE) {
            // A cut-off header still shows as one last entry.
            index.starts.push_back(position);
            position = log.size();
            break;
        }
        const auto header = devlog::read_record_header(log.data() + position);
        if (header.is_end()) break;
        index.starts.push_back(position);
        // A payload cut off (or short of fill) at the end of the data ends the log there.
        position += std::min(header.record_size(), left);
    }
    index.end = position;
    return index;
}

std::size_t entry_at(const LogIndex& index, std::size_t offset) {
    if (offset >= index.end || index.starts.empty()) return index.starts.size();
    const auto after = std::upper_bound(index.starts.begin(), index.starts.end(), offset);
    if (after == index.starts.begin()) return index.starts.size();
    return static_cast<std::size_t>(after - index.starts.begin()) - 1;
}

}  // namespace tandrel::app
