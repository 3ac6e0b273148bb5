#pragma once
// Text forms of the device log: hex of payload bytes, time stamps, detail lines and the whole log.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/devlog/log_entry.h"

namespace tandrel::devlog {

// Two lower-case hex digits per byte, separated by single spaces: "0b 00 00 00"; "" for no bytes.
std::string bytes_to_str(std::span<const std::uint8_t> bytes);

// bytes_to_str, appended to `out` (saves a temporary per payload).
void append_hex(std::string& out, std::span<const std::uint8_t> bytes);

// Adds `piece` as a new line of `detail`: an absent detail becomes `piece`, otherwise a line feed
// and `piece` are appended.
void append_newline(std::optional<std::string>& detail, std::string_view piece);

// Starts a new line of `detail` as append_newline does and returns the text to write it into.
std::string& new_detail_line(std::optional<std::string>& detail);

// A decoded field as a detail line: "Reset reason : 0x00000003(3)"; values wider than 32 bits use
// as many hex digits as they need.
void append_field_line(std::string& out, std::string_view name, std::uint64_t value);

// Seconds since 1970-01-01 00:00:00 UTC as "%Y-%m-%d %H:%M:%S UTC", in UTC whatever the machine's
// time zone.
std::string format_timestamp(std::uint32_t seconds);

// format_timestamp, appended to `out`.
void append_timestamp(std::string& out, std::uint32_t seconds);

// The text of a decoded log: per entry a title line "====<time stamp> <name>====" (trimmed) and
// its detail lines; lines joined by '\n' with none at the end. "No log found" for no entries.
std::string log_to_string(std::span<const LogEntry> entries);

// One entry's lines as log_to_string writes them, without a line feed at the end.
void append_entry_text(std::string& out, const LogEntry& entry);

inline constexpr std::string_view NO_LOG_FOUND = "No log found";

}  // namespace tandrel::devlog
