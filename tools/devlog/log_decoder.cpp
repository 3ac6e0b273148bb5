#include "tools/devlog/log_decoder.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include "tools/devlog/log_codes.h"
#include "tools/devlog/log_text.h"

namespace tandrel::devlog {

namespace {

std::uint64_t read_le(const std::uint8_t* p, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) value = (value << 8) | p[i];
    return value;
}

std::size_t padded(std::size_t length) {
    return (length + 3) & ~std::size_t{3};
}

}  // namespace

std::span<const std::uint8_t> read_and_check_completion(std::span<const std::uint8_t> data,
                                                        std::size_t& position, std::size_t length) {
    const std::size_t start = std::min(position, data.size());
    const auto bytes = data.subspan(start, std::min(padded(length), data.size() - start));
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
        entry.detail = error.what();
        _ended = true;
        return false;
    }
}

bool LogReader::next(LogEntry& entry) {
    if (_ended) return false;
    const std::size_t left = _data.size() - _position;
    if (left == 0) {
        _ended = true;
        return false;
    }
    entry.timestamp.reset();
    entry.key.reset();
    entry.detail.reset();
    if (left < RECORD_HEADER_SIZE) {
        entry.detail = "Incomplete log entry";
        _position = _data.size();
        _ended = true;
        return true;
    }
    const std::uint8_t* header = _data.data() + _position;
    const auto timestamp = static_cast<std::uint32_t>(read_le(header, 4));
    const auto length = static_cast<std::size_t>(read_le(header + 4, 2));
    const auto code = static_cast<std::uint16_t>(read_le(header + 6, 2));
    _position += RECORD_HEADER_SIZE;
    if (timestamp == END_OF_LOG) {
        _ended = true;
        return false;
    }
    entry.timestamp = format_timestamp(timestamp);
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
    entry.key = std::string(info.name);
    if (length == 0) return;
    const std::size_t payload_start = _position;
    std::span<const std::uint8_t> payload;
    if (!read_payload(entry, length, payload)) return;

    if (info.layout.empty()) {
        // A payload where none belongs: show it raw.
        _position = payload_start;
        return decode_unknown(entry, code, length);
    }
    if (payload.size() != info.layout_size()) {
        if (code == CODE_SATELLITE_STATS) {
            _position = payload_start;
            return decode_user(entry, code, length);
        }
        auto& line = new_detail_line(entry.detail);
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
        fmt::format_to(std::back_inserter(new_detail_line(entry.detail)),
                       FMT_COMPILE("{} : 0x{:08x}({})"), field.name, value, value);
    }
    if (code == CODE_RESET_REASON) {
        if (value < reset_reasons.size()) {
            append_newline(entry.detail, reset_reasons[value]);
        } else {
            // An unnamed reason keeps its field line and adds the raw payload.
            _position = payload_start;
            decode_unknown(entry, code, length);
        }
    }
}

void LogReader::decode_user(LogEntry& entry, std::uint16_t code, std::size_t length) {
    entry.key = fmt::format(FMT_COMPILE("User error code {}"), code - FIRST_USER_CODE);
    if (length == 0) return;
    std::span<const std::uint8_t> payload;
    if (!read_payload(entry, length, payload)) return;
    append_hex(new_detail_line(entry.detail), payload);
}

void LogReader::decode_unknown(LogEntry& entry, std::uint16_t code, std::size_t length) {
    if (length == 0) return;
    entry.key = fmt::format(FMT_COMPILE("Unknown error code {}"), code);
    std::span<const std::uint8_t> payload;
    if (!read_payload(entry, length, payload)) return;
    append_hex(new_detail_line(entry.detail), payload);
}

std::vector<LogEntry> decode_log(std::span<const std::uint8_t> logdata) {
    std::vector<LogEntry> entries;
    // Typical records hold a few words of payload; this avoids most regrowth without overshooting.
    entries.reserve(logdata.size() / 32);
    LogReader reader(logdata);
    LogEntry entry;
    while (reader.next(entry)) entries.push_back(std::move(entry));
    return entries;
}

void render_log(std::span<const std::uint8_t> logdata,
                const std::function<void(std::string_view)>& sink, std::size_t chunk_size) {
    LogReader reader(logdata);
    LogEntry entry;
    if (!reader.next(entry)) return sink(NO_LOG_FOUND);
    std::string text;
    text.reserve(chunk_size + 4096);
    append_entry_text(text, entry);
    while (reader.next(entry)) {
        if (text.size() >= chunk_size) {
            sink(text);
            text.clear();
        }
        text.push_back('\n');
        append_entry_text(text, entry);
    }
    sink(text);
}

std::string render_log(std::span<const std::uint8_t> logdata) {
    LogReader reader(logdata);
    LogEntry entry;
    if (!reader.next(entry)) return std::string(NO_LOG_FOUND);
    std::string text;
    // The text is a few times the size of the log; one reservation saves most regrowth copies.
    text.reserve(logdata.size() * 3);
    append_entry_text(text, entry);
    while (reader.next(entry)) {
        text.push_back('\n');
        append_entry_text(text, entry);
    }
    return text;
}

}  // namespace tandrel::devlog
