#pragma once
// Builders for device-log fixtures and readable failure output.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/devlog/log_entry.h"

namespace tandrel::devlog {

// gtest prints entries field by field, showing absent fields as such.
inline void PrintTo(const LogEntry& entry, std::ostream* out) {
    auto field = [out](const std::optional<std::string>& text) {
        if (text) {
            *out << '"' << *text << '"';
        } else {
            *out << "absent";
        }
    };
    *out << "{timestamp ";
    field(entry.timestamp);
    *out << ", key ";
    field(entry.key);
    *out << ", detail ";
    field(entry.detail);
    *out << '}';
}

}  // namespace tandrel::devlog

namespace devlog_test {

using Bytes = std::vector<std::uint8_t>;

// "0b 00 ff" -> bytes; spaces are ignored. Test-only, so it trusts its input.
inline Bytes hex(std::string_view text) {
    Bytes bytes;
    std::string digits;
    for (const char c : text) {
        if (c == ' ') continue;
        digits.push_back(c);
        if (digits.size() == 2) {
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits, nullptr, 16)));
            digits.clear();
        }
    }
    return bytes;
}

// A record header: time stamp, payload length, code; little-endian.
inline Bytes header(std::uint32_t timestamp, std::uint16_t length, std::uint16_t code) {
    return {static_cast<std::uint8_t>(timestamp),
            static_cast<std::uint8_t>(timestamp >> 8),
            static_cast<std::uint8_t>(timestamp >> 16),
            static_cast<std::uint8_t>(timestamp >> 24),
            static_cast<std::uint8_t>(length),
            static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(code),
            static_cast<std::uint8_t>(code >> 8)};
}

// Header followed by exactly the payload bytes given (fill included only if the caller adds it).
inline Bytes record(std::uint32_t timestamp, std::uint16_t length, std::uint16_t code,
                    const Bytes& payload = {}) {
    Bytes bytes = header(timestamp, length, code);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes bytes;
    for (const auto& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

inline constexpr const char* EPOCH = "1970-01-01 00:00:00 UTC";

}  // namespace devlog_test
