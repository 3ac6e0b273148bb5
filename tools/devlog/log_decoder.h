#pragma once
// Decoder of the module's binary event log: records of a 4-byte time stamp, 2-byte payload
// length, 2-byte code (all little-endian) and a payload padded to a multiple of 4 bytes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tools/devlog/log_entry.h"

namespace tandrel::devlog {

inline constexpr std::size_t RECORD_HEADER_SIZE = 8;
// Erased flash: a record with this time stamp ends the log.
inline constexpr std::uint32_t END_OF_LOG = 0xFFFFFFFF;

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
    // ended (end of data, end marker, cut-off header or payload).
    bool next(LogEntry& entry);

  private:
    void decode_listed(LogEntry& entry, std::uint16_t code, std::size_t length);
    void decode_user(LogEntry& entry, std::uint16_t code, std::size_t length);
    void decode_unknown(LogEntry& entry, std::uint16_t code, std::size_t length);
    // Reads the payload; a cut-off payload becomes the detail and ends the log (returns false).
    bool read_payload(LogEntry& entry, std::size_t length, std::span<const std::uint8_t>& payload);

    std::span<const std::uint8_t> _data;
    std::size_t _position = 0;
    bool _ended = false;
};

// Every entry of the log, in record order. Pure: any bytes, possibly empty.
std::vector<LogEntry> decode_log(std::span<const std::uint8_t> logdata);

// log_to_string(decode_log(logdata)) without keeping the entries: the text goes to `sink` in
// pieces of about `chunk_size` bytes, so a large log needs little memory.
void render_log(std::span<const std::uint8_t> logdata,
                const std::function<void(std::string_view)>& sink,
                std::size_t chunk_size = 1 << 20);

// The same text as one string.
std::string render_log(std::span<const std::uint8_t> logdata);

}  // namespace tandrel::devlog
