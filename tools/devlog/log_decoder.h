#pragma once
// Decoder of the module's binary event log: records of a 4-byte time stamp, 2-byte payload
// length, 2-byte code (all little-endian) and a payload padded to a multiple of 4 bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/devlog/log_entry.h"

namespace tandrel::devlog {

inline constexpr std::size_t RECORD_HEADER_SIZE = 8;
// Erased flash: a record with this time stamp ends the log.
inline constexpr std::uint32_t END_OF_LOG = 0xFFFFFFFF;

// Payloads are padded to a multiple of 4 bytes, so every record starts on a 4-byte boundary.
constexpr std::size_t padded_length(std::size_t length) {
    return (length + 3) & ~std::size_t{3};
}

struct RecordHeader {
    std::uint32_t timestamp;
    std::uint16_t length;  // payload bytes without fill
    std::uint16_t code;

    bool is_end() const { return timestamp == END_OF_LOG; }
    // Header and padded payload; an end marker has no payload, whatever its length says.
    std::size_t record_size() const {
        return is_end() ? RECORD_HEADER_SIZE : RECORD_HEADER_SIZE + padded_length(length);
    }
};

// The header at `bytes`, which must hold RECORD_HEADER_SIZE bytes.
RecordHeader read_record_header(const std::uint8_t* bytes);

// A payload runs past the end of the data. The text is "Incomplete log payload\n" plus the hex of
// the bytes that were there; it becomes the entry's detail.
class IncompletePayloadError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Reads a payload of `length` bytes at `position`: the length rounded up to a multiple of 4, or
// fewer when the data ends first. Returns every byte read, fill included; a payload short only of
// its fill is complete. Throws IncompletePayloadError when fewer than `length` bytes remain.
// `position` always ends after the bytes read.
std::span<const std::uint8_t> read_and_check_completion(std::span<const std::uint8_t> data,
                                                        std::size_t& position, std::size_t length);

// Decodes a log record by record. Never fails: irregular data becomes text in the entries.
class LogReader {
  public:
    explicit LogReader(std::span<const std::uint8_t> logdata) : _data(logdata) {}

    // Decodes the next record into `entry` (overwriting all three fields); false once the log has
    // ended (end of data, end marker, cut-off header or payload). Passing the same entry again
    // reuses its strings' buffers.
    bool next(LogEntry& entry);

  private:
    // Takes the buffers of the entry's strings back and leaves every field absent.
    void recycle(LogEntry& entry);
    // Makes `field` present and empty, on a recycled buffer.
    std::string& fresh(std::optional<std::string>& field, std::string& spare);
    // Starts a new detail line the way append_newline does.
    std::string& detail_line(LogEntry& entry);
    void decode_listed(LogEntry& entry, std::uint16_t code, std::size_t length);
    void decode_user(LogEntry& entry, std::uint16_t code, std::size_t length);
    void decode_unknown(LogEntry& entry, std::uint16_t code, std::size_t length);
    // Reads the payload; a cut-off payload becomes the detail and ends the log (returns false).
    bool read_payload(LogEntry& entry, std::size_t length, std::span<const std::uint8_t>& payload);

    std::span<const std::uint8_t> _data;
    std::size_t _position = 0;
    bool _ended = false;
    // Rendering a large log into one reused entry then allocates almost nothing per record.
    std::string _spare_timestamp, _spare_key, _spare_detail;
};

// Every entry of the log, in record order. Pure: any bytes, possibly empty.
std::vector<LogEntry> decode_log(std::span<const std::uint8_t> logdata);

}  // namespace tandrel::devlog
