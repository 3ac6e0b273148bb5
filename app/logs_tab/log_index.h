#pragma once
// Where each entry of a raw device log starts, found by walking the record headers only.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tandrel::app {

// Entry i decodes from the bytes [starts[i], starts[i+1]), the last one from [starts.back(), end).
// Every record decodes on its own, so a view can decode just the rows it shows: decoding the
// bytes from starts[i] to the end of the log yields entry i first. `end` is where the entries stop
// (an end marker, or the end of the data).
struct LogIndex {
    std::vector<std::size_t> starts;
    std::size_t end = 0;

    std::size_t size() const { return starts.size(); }
    std::size_t entry_end(std::size_t i) const {
        return i + 1 < starts.size() ? starts[i + 1] : end;
    }
};

LogIndex index_log(std::span<const std::uint8_t> log);

// The entry whose bytes hold `offset`, or starts.size() when none does.
std::size_t entry_at(const LogIndex& index, std::size_t offset);

}  // namespace tandrel::app
