/*
 * Builds the text of decoded log entries by appending to strings the caller owns, so one buffer
 * can take a whole log. bytes_to_str and format_timestamp only run their appending counterparts on
 * an empty string. log_to_string reserves room for the whole text, then runs append_entry_text per
 * entry with line feeds between them. No state is kept between calls.
 */
#include "tools/devlog/log_text.h"

#include <chrono>

#include <fmt/format.h>

namespace tandrel::devlog {

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Writes `value` as `width` zero-padded decimal digits ending just before `end`.
void put_digits(char* end, unsigned value, int width) {
    for (int i = 0; i < width; ++i) {
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    const std::size_t start = out.size();
    // Each byte takes two digits and a space, less the space before the first: 3 bytes give 8
    // characters. The early return keeps 0 * 3 - 1 from wrapping round to a huge size.
    out.resize(start + bytes.size() * 3 - 1);
    char* p = out.data() + start;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) *p++ = ' ';
        *p++ = HEX_DIGITS[bytes[i] >> 4];
        *p++ = HEX_DIGITS[bytes[i] & 0x0f];
    }
}

std::string bytes_to_str(std::span<const std::uint8_t> bytes) {
    std::string text;
    append_hex(text, bytes);
    return text;
}

std::string& new_detail_line(std::optional<std::string>& detail) {
    // A detail that is present but empty still gets the line feed, so its text then starts with a
    // blank line.
    if (!detail) return detail.emplace();
    detail->push_back('\n');
    return *detail;
}

void append_newline(std::optional<std::string>& detail, std::string_view piece) {
    new_detail_line(detail).append(piece);
}

std::string format_timestamp(std::uint32_t seconds) {
    std::string text;
    append_timestamp(text, seconds);
    return text;
}

void append_timestamp(std::string& out, std::uint32_t seconds) {
    // Calendar arithmetic on the epoch count itself: no time-zone database, no TZ variable.
    constexpr std::uint32_t SECONDS_PER_DAY = 86400;
    const std::chrono::year_month_day date{
        std::chrono::sys_days{std::chrono::days{seconds / SECONDS_PER_DAY}}};
    const std::uint32_t time_of_day = seconds % SECONDS_PER_DAY;

    constexpr std::string_view PATTERN = "YYYY-MM-DD HH:MM:SS UTC";
    const std::size_t start = out.size();
    out.append(PATTERN);
    char* p = out.data() + start;
    // put_digits fills backwards, so each offset is the position just past its field: the year
    // ends at 4, the month at 7. A 32-bit count ends in the year 2106, so four digits are enough.
    put_digits(p + 4, static_cast<unsigned>(static_cast<int>(date.year())), 4);
    put_digits(p + 7, static_cast<unsigned>(date.month()), 2);
    put_digits(p + 10, static_cast<unsigned>(date.day()), 2);
    put_digits(p + 13, time_of_day / 3600, 2);
    put_digits(p + 16, time_of_day / 60 % 60, 2);
    put_digits(p + 19, time_of_day % 60, 2);
}

void append_field_line(std::string& out, std::string_view name, std::uint64_t value) {
    // "%s : 0x%08x(%d)": at least 8 hex digits, more for wide values.
    int digits = 8;
    while (digits < 16 && (value >> 4 * digits) != 0) ++digits;
    out.append(name).append(" : 0x");
    // The limit of 16 digits also keeps the shift above below 64 bits; 0x123456789 gets 9 digits.
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(digits));
    char* end = out.data() + out.size();
    for (std::uint64_t rest = value; end != out.data() + start; rest >>= 4)
        *--end = HEX_DIGITS[rest & 0x0f];
    out.push_back('(');
    const fmt::format_int decimal(value);
    out.append(decimal.data(), decimal.size());
    out.push_back(')');
}

void append_entry_text(std::string& out, const LogEntry& entry) {
    out.append("====");
    // The title is time stamp, space and name, trimmed as a whole (absent parts count as "").
    const std::size_t start = out.size();
    if (entry.timestamp) out.append(*entry.timestamp);
    out.push_back(' ');
    if (entry.key) out.append(*entry.key);
    std::size_t end = out.size();
    while (end > start && is_space(out[end - 1])) --end;
    std::size_t first = start;
    while (first < end && is_space(out[first])) ++first;
    // Cut the tail first: erasing the front moves the text and would make `end` wrong. With both
    // parts absent the lone space goes too, leaving "========".
    out.resize(end);
    out.erase(start, first - start);
    out.append("====");
    if (entry.detail && !entry.detail->empty()) {
        out.push_back('\n');
        out.append(*entry.detail);
    }
}

std::string log_to_string(std::span<const LogEntry> entries) {
    if (entries.empty()) return std::string(NO_LOG_FOUND);
    std::size_t size = 0;
    for (const auto& entry : entries) {
        // The 11 is 8 equals signs, the space in the title, the line feed before the detail and
        // the one between entries; trimming can only make the text shorter.
        size += 11 + (entry.timestamp ? entry.timestamp->size() : 0) +
                (entry.key ? entry.key->size() : 0) + (entry.detail ? entry.detail->size() : 0);
    }
    std::string text;
    text.reserve(size);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i != 0) text.push_back('\n');
        append_entry_text(text, entries[i]);
    }
    return text;
}

}  // namespace tandrel::devlog
