/*
 * Turns a binary log into text entries, one record per call of next. Each call reads the
 * fixed-size header, picks a decoder by code and fills an entry that the caller may reuse. The
 * decoders consume the payload through one shared read position, and some rewind it to show the
 * same payload in another form. A cut-off header or payload still yields an entry, then ends the
 * log.
 */
#include "tools/devlog/log_decoder.h"

#include <algorithm>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "tools/devlog/log_codes.h"
#include "tools/devlog/log_text.h"

namespace tandrel::devlog {

namespace {

std::uint64_t read_le(const std::uint8_t* p, std::size_t width) {
    std::uint64_t value = 0;
    // Starts at the last byte, the most significant one: bytes 34 12 give 0x1234.
    for (std::size_t i = width; i-- > 0;) value = (value << 8) | p[i];
    return value;
}

// Entries a log decodes to: one per record up to the end marker, plus one for a cut-off header.
std::size_t count_entries(std::span<const std::uint8_t> data) {
    std::size_t count = 0;
    std::size_t position = 0;
    while (data.size() - position >= RECORD_HEADER_SIZE) {
        const RecordHeader header = read_record_header(data.data() + position);
        if (header.is_end()) return count;
        ++count;
        // A record that reaches or passes the end is the last one. Returning here also keeps the
        // subtraction in the loop condition from wrapping.
        if (header.record_size() >= data.size() - position) return count;
        position += header.record_size();
    }
    return position == data.size() ? count : count + 1;
}

}  // namespace

RecordHeader read_record_header(const std::uint8_t* bytes) {
    return {static_cast<std::uint32_t>(read_le(bytes, 4)),
            static_cast<std::uint16_t>(read_le(bytes + 4, 2)),
            static_cast<std::uint16_t>(read_le(bytes + 6, 2))};
}

std::span<const std::uint8_t> read_and_check_completion(std::span<const std::uint8_t> data,
                                                        std::size_t& position, std::size_t length) {
    const std::size_t start = std::min(position, data.size());
    // With length 6, up to 8 bytes are taken. If 7 remain, the payload is complete; if 5 remain,
    // the check below throws.
    const auto bytes = data.subspan(start, std::min(padded_length(length), data.size() - start));
    position = start + bytes.size();
    if (bytes.size() < length) {
        std::string text = "Incomplete log payload\n";
        append_hex(text, bytes);
        throw IncompletePayloadError(text);
    }
    return bytes;
}

bool LogReader::read_payload(LogEntry& entry, std::size_t length,
                             std::span<const std::uint8_t>& payload) {
    try {
        payload = read_and_check_completion(_data, _position, length);
        return true;
    } catch (const IncompletePayloadError& error) {
        fresh(entry.detail, _spare_detail).assign(error.what());
        // next() still returns true for this entry; the flag stops the call after it.
        _ended = true;
        return false;
    }
}

void LogReader::recycle(LogEntry& entry) {
    auto take = [](std::optional<std::string>& field, std::string& spare) {
        if (!field) return;
        spare = std::move(*field);
        field.reset();
    };
    take(entry.timestamp, _spare_timestamp);
    take(entry.key, _spare_key);
    take(entry.detail, _spare_detail);
}

std::string& LogReader::fresh(std::optional<std::string>& field, std::string& spare) {
    field.emplace(std::move(spare));
    // The spare may hold an earlier record's text or be moved-from, so it is cleared before use.
    field->clear();
    return *field;
}

std::string& LogReader::detail_line(LogEntry& entry) {
    if (!entry.detail) return fresh(entry.detail, _spare_detail);
    entry.detail->push_back('\n');
    return *entry.detail;
}

bool LogReader::next(LogEntry& entry) {
    if (_ended) return false;
    // The position never passes the end, because a header is skipped only when 8 bytes are left
    // and payload reads are clamped, so this cannot wrap.
    const std::size_t left = _data.size() - _position;
    if (left == 0) {
        _ended = true;
        return false;
    }
    recycle(entry);
    if (left < RECORD_HEADER_SIZE) {
        fresh(entry.detail, _spare_detail).assign("Incomplete log entry");
        _position = _data.size();
        _ended = true;
        return true;
    }
    const RecordHeader header = read_record_header(_data.data() + _position);
    _position += RECORD_HEADER_SIZE;
    if (header.is_end()) {
        _ended = true;
        return false;
    }
    const std::uint16_t code = header.code;
    const std::size_t length = header.length;
    append_timestamp(fresh(entry.timestamp, _spare_timestamp), header.timestamp);
    // The table is tried first because code 383 is both listed and in the user range. Codes 16 to
    // 127 and those above 383 end up as unknown.
    if (find_log_code(code) != nullptr) {
        decode_listed(entry, code, length);
    } else if (code >= FIRST_USER_CODE && code <= LAST_USER_CODE) {
        decode_user(entry, code, length);
    } else {
        decode_unknown(entry, code, length);
    }
    return true;
}

void LogReader::decode_listed(LogEntry& entry, std::uint16_t code, std::size_t length) {
    const LogCode& info = *find_log_code(code);
    fresh(entry.key, _spare_key).assign(info.name);
    if (length == 0) return;
    const std::size_t payload_start = _position;
    std::span<const std::uint8_t> payload;
    if (!read_payload(entry, length, payload)) return;

    if (info.layout.empty()) {
        // A payload where none belongs: show it raw.
        _position = payload_start;
        // Replaces the key set above, so code 1 with a payload reads "Unknown error code 1". The
        // second read cannot fail, as the same bytes were just read in full.
        return decode_unknown(entry, code, length);
    }
    // The size includes fill, so a 12-byte layout accepts lengths 9 to 12 when the fill is there.
    // Equality also keeps the field reads below in bounds.
    if (payload.size() != info.layout_size()) {
        if (code == CODE_SATELLITE_STATS) {
            _position = payload_start;
            // The key becomes "User error code 255", from 383 - 128.
            return decode_user(entry, code, length);
        }
        auto& line = detail_line(entry);
        line.append("Unable to decode\n");
        append_hex(line, payload);
        return;
    }

    std::uint64_t value = 0;
    std::size_t offset = 0;
    for (const auto& field : info.layout) {
        const auto width = static_cast<std::size_t>(field.width);
        value = read_le(payload.data() + offset, width);
        offset += width;
        append_field_line(detail_line(entry), field.name, value);
    }
    if (code == CODE_RESET_REASON) {
        // `value` is the record's only field, the reason.
        if (value < reset_reasons.size()) {
            detail_line(entry).append(reset_reasons[value]);
        } else {
            // An unnamed reason keeps its field line and adds the raw payload.
            _position = payload_start;
            // Reason 11 is the first without a name. The key turns into "Unknown error code 12"
            // and the hex goes on a second detail line.
            decode_unknown(entry, code, length);
        }
    }
}

void LogReader::decode_user(LogEntry& entry, std::uint16_t code, std::size_t length) {
    fmt::format_to(std::back_inserter(fresh(entry.key, _spare_key)),
                   FMT_COMPILE("User error code {}"), code - FIRST_USER_CODE);
    if (length == 0) return;
    std::span<const std::uint8_t> payload;
    if (!read_payload(entry, length, payload)) return;
    append_hex(detail_line(entry), payload);
}

void LogReader::decode_unknown(LogEntry& entry, std::uint16_t code, std::size_t length) {
    // Without a payload the key stays absent, and the entry carries only its time stamp.
    if (length == 0) return;
    fmt::format_to(std::back_inserter(fresh(entry.key, _spare_key)),
                   FMT_COMPILE("Unknown error code {}"), code);
    std::span<const std::uint8_t> payload;
    if (!read_payload(entry, length, payload)) return;
    append_hex(detail_line(entry), payload);
}

std::vector<LogEntry> decode_log(std::span<const std::uint8_t> logdata) {
    std::vector<LogEntry> entries;
    // A walk over the headers is cheap next to regrowing millions of entries.
    entries.reserve(count_entries(logdata));
    LogReader reader(logdata);
    // After each move the fields are still present but hold moved-from strings; next() recycles
    // them before it decodes another record.
    LogEntry entry;
    while (reader.next(entry)) entries.push_back(std::move(entry));
    return entries;
}

}  // namespace tandrel::devlog
