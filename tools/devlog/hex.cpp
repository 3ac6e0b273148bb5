/*
 * Turns pairs of hex digits into bytes through a 256-entry lookup table in which a sentinel marks
 * characters that are not digits. Pairs are decoded left to right, and the first bad one raises an
 * error that quotes it with its offset. An odd length is examined after the pairs, so a bad pair
 * is reported first.
 */
#include "tools/devlog/hex.h"

#include <array>

#include <fmt/format.h>

namespace tandrel::devlog {

namespace {

constexpr std::uint8_t NOT_HEX = 0xff;

constexpr std::array<std::uint8_t, 256> make_digit_values() {
    std::array<std::uint8_t, 256> values{};
    values.fill(NOT_HEX);
    for (int i = 0; i < 10; ++i) values['0' + i] = static_cast<std::uint8_t>(i);
    for (int i = 0; i < 6; ++i) {
        values['a' + i] = static_cast<std::uint8_t>(10 + i);
        values['A' + i] = static_cast<std::uint8_t>(10 + i);
    }
    return values;
}

constexpr std::array<std::uint8_t, 256> DIGIT_VALUES = make_digit_values();

std::uint8_t digit_value(char c) {
    // Plain char may be signed, so without the cast a byte such as 0xE9 could index before the
    // table.
    return DIGIT_VALUES[static_cast<unsigned char>(c)];
}

// The offending characters, with control and non-ASCII bytes escaped so the message stays
// readable on a terminal.
std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped too, so a literal one cannot be mistaken for the start of an
        // escape.
        if (byte >= 0x20 && byte < 0x7f && c != '\\') {
            out.push_back(c);
        } else {
            out += fmt::format("\\x{:02x}", byte);
        }
    }
    return out;
}

[[noreturn]] void throw_bad_digits(std::string_view text, std::size_t offset) {
    // substr stops at the end of the text, so a stray last character is quoted alone.
    throw HexError(fmt::format("Invalid hex text: '{}' at offset {}",
                               printable(text.substr(offset, 2)), offset));
}

}  // namespace

std::vector<std::uint8_t> hex_to_bytes(std::string_view text) {
    std::vector<std::uint8_t> bytes(text.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::uint8_t high = digit_value(text[2 * i]);
        const std::uint8_t low = digit_value(text[2 * i + 1]);
        if (high == NOT_HEX || low == NOT_HEX) throw_bad_digits(text, 2 * i);
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    if (text.size() % 2 != 0) {
        // A stray non-digit at the end says more than the count.
        if (digit_value(text.back()) == NOT_HEX) throw_bad_digits(text, text.size() - 1);
        throw HexError("Invalid hex text: odd number of digits");
    }
    return bytes;
}

}  // namespace tandrel::devlog
