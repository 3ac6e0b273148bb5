/*
 * Finds RSSI values in the raw bytes of a log, works out figures about them and dates them.
 * scan_rssi_bounded does the one pass over the bytes, and the other two scans are built on it. The
 * offsets it records lead rssi_sample_times back to the log entry around each value. No state is
 * kept between calls.
 */
#include "app/logs_tab/rssi_scan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "app/logs_tab/log_index.h"
#include "tools/devlog/log_decoder.h"
#include "tools/devlog/log_text.h"

namespace tandrel::app {

namespace {

namespace devlog = tandrel::devlog;

// Puts the bytes together by shifts, so neither the host's byte order nor the alignment of p
// matters; 4 bytes must be readable at p. A6 FF FF FF becomes 0xFFFFFFA6, which is -90.
std::int32_t read_i32_le(const std::uint8_t* p) {
    std::uint8_t b[4];
    std::memcpy(b, p, sizeof b);
    const std::uint32_t u = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 |
                            std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
    return static_cast<std::int32_t>(u);
}

}  // namespace

RssiScan scan_rssi_bounded(std::span<const std::uint8_t> log, std::size_t limit) {
    RssiScan scan;
    // Written as i + 5 <= size so that no subtraction can wrap for short logs.
    for (std::size_t i = 0; i + 5 <= log.size(); ++i) {
        const std::int32_t value = read_i32_le(log.data() + i);
        if (value < RSSI_MIN || value > RSSI_MAX) continue;
        // Counts each hit but stores it only while the count before it is below the limit: 5 hits
        // with a limit of 2 give 2 samples and a total of 5, so truncated() is true.
        if (scan.total++ < limit) scan.samples.push_back({i, value});
    }
    return scan;
}

std::vector<RssiSample> scan_rssi_samples(std::span<const std::uint8_t> log) {
    return scan_rssi_bounded(log, SIZE_MAX).samples;
}

std::vector<std::int32_t> scan_rssi(std::span<const std::uint8_t> log) {
    std::vector<std::int32_t> values;
    for (const auto& sample : scan_rssi_samples(log)) values.push_back(sample.value);
    return values;
}

std::optional<RssiStats> rssi_stats(std::span<const std::int32_t> values) {
    if (values.empty()) return std::nullopt;
    std::vector<std::int32_t> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end());
    RssiStats stats;
    stats.count = sorted.size();
    stats.min = sorted.front();
    stats.max = sorted.back();
    const std::size_t mid = sorted.size() / 2;
    // For -100, -90, -80, -40 mid is 2, and the mean of elements 1 and 2 is -85. The sum is made
    // in double, so -91 and -90 give -90.5.
    stats.median = sorted.size() % 2 == 1
                       ? sorted[mid]
                       : (static_cast<double>(sorted[mid - 1]) + sorted[mid]) / 2.0;
    return stats;
}

std::vector<std::optional<std::string>> rssi_sample_times(std::span<const std::uint8_t> log,
                                                          std::span<const RssiSample> samples) {
    const LogIndex index = index_log(log);
    std::vector<std::optional<std::string>> times;
    times.reserve(samples.size());
    for (const auto& sample : samples) {
        const std::size_t entry = entry_at(index, sample.offset);
        // The index is checked before it is used, and the entry must hold a whole header, as the
        // header is read from its start below.
        const bool dated = entry < index.size() && index.entry_end(entry) - index.starts[entry] >=
                                                       devlog::RECORD_HEADER_SIZE;
        if (!dated) {
            // The empty entry keeps times[i] belonging to samples[i].
            times.emplace_back();
            continue;
        }
        const auto header = devlog::read_record_header(log.data() + index.starts[entry]);
        times.emplace_back(devlog::format_timestamp(header.timestamp));
    }
    return times;
}

}  // namespace tandrel::app
