#pragma once
// Received-signal-strength values found in a raw device log, and figures about them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tandrel::app {

inline constexpr std::int32_t RSSI_MIN = -150;
inline constexpr std::int32_t RSSI_MAX = -30;

struct RssiSample {
    std::size_t offset;  // where the value's 4 bytes start in the log
    std::int32_t value;
};

// Every signed 32-bit little-endian value in [RSSI_MIN, RSSI_MAX] at any byte offset, in offset
// order, repeats kept. The record structure is ignored on purpose: the firmware stores RSSI in
// several payload layouts. The last complete 4-byte window is not examined, and a log shorter
// than 5 bytes gives nothing.
std::vector<RssiSample> scan_rssi_samples(std::span<const std::uint8_t> log);

// Most samples the window shows: a crafted log can hold a value at every fourth byte (16 M in a
// 64 MiB file), each a line of text and a point of the chart. A module's real log holds far fewer.
inline constexpr std::size_t RSSI_MAX_SAMPLES = 100000;

struct RssiScan {
    std::vector<RssiSample> samples;  // the first ones found, at most the limit
    std::size_t total = 0;            // all found
    bool truncated() const { return total > samples.size(); }
};

// scan_rssi_samples keeping at most `limit` samples, and counting all.
RssiScan scan_rssi_bounded(std::span<const std::uint8_t> log, std::size_t limit = RSSI_MAX_SAMPLES);

// The values of scan_rssi_samples alone.
std::vector<std::int32_t> scan_rssi(std::span<const std::uint8_t> log);

struct RssiStats {
    std::size_t count = 0;
    std::int32_t min = 0;
    std::int32_t max = 0;
    double median = 0;  // mean of the two middle values for an even count
};

// Figures of the values; nullopt for none.
std::optional<RssiStats> rssi_stats(std::span<const std::int32_t> values);

// For each sample, the time stamp text of the log entry whose record holds the sample's first
// byte, or nullopt when that byte lies outside every dated record (after the end marker, in a
// cut-off header).
std::vector<std::optional<std::string>> rssi_sample_times(std::span<const std::uint8_t> log,
                                                          std::span<const RssiSample> samples);

}  // namespace tandrel::app
