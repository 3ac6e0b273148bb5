#include "tools/devlog/log_text.h"

#include <chrono>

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

constexpr std::string_view WHITE_SPACE = " \t\n\v\f\r";

}  // namespace

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    const std::size_t start = out.size();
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
    if (!detail) return detail.emplace();
    detail->push_back('\n');
    return *detail;
}

void append_newline(std::optional<std::string>& detail, std::string_view piece) {
    new_detail_line(detail).append(piece);
}

std::string format_timestamp(std::uint32_t seconds) {
    // Calendar arithmetic on the epoch count itself: no time-zone database, no TZ variable.
    using namespace std::chrono;
    const sys_seconds time{std::chrono::seconds{seconds}};
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};

    std::string text = "YYYY-MM-DD HH:MM:SS UTC";
    char* p = text.data();
    put_digits(p + 4, static_cast<unsigned>(static_cast<int>(date.year())), 4);
    put_digits(p + 7, static_cast<unsigned>(date.month()), 2);
    put_digits(p + 10, static_cast<unsigned>(date.day()), 2);
    put_digits(p + 13, static_cast<unsigned>(clock.hours().count()), 2);
    put_digits(p + 16, static_cast<unsigned>(clock.minutes().count()), 2);
    put_digits(p + 19, static_cast<unsigned>(clock.seconds().count()), 2);
    return text;
}

void append_entry_text(std::string& out, const LogEntry& entry) {
    out.append("====");
    // The title is time stamp, space and name, trimmed as a whole (absent parts count as "").
    const std::size_t start = out.size();
    if (entry.timestamp) out.append(*entry.timestamp);
    out.push_back(' ');
    if (entry.key) out.append(*entry.key);
    const std::string_view title = std::string_view(out).substr(start);
    const std::size_t first = title.find_first_not_of(WHITE_SPACE);
    if (first == std::string_view::npos) {
        out.resize(start);
    } else {
        out.resize(start + title.find_last_not_of(WHITE_SPACE) + 1);
        out.erase(start, first);
    }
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
