/*
 * Splits a byte stream into commands: single characters, "a" with hex digits, and a fixed list of
 * raw strings. feed() holds bytes in _pending while a longer command is still possible; advance()
 * releases them after a silence of INTER_BYTE_TIMEOUT, and next_deadline() tells the caller when
 * to call it.
 */
#include "sim/command_parser.h"

#include <algorithm>
#include <cctype>

namespace tandrel::sim {

namespace {

// "a" followed by `digits` hex digits, with `min` <= digits <= `max`.
bool address_command(const std::string& text, std::size_t min, std::size_t max) {
    // The empty check also keeps size() - 1 from wrapping round.
    if (text.empty() || text[0] != 'a') return false;
    std::size_t digits = text.size() - 1;
    if (digits < min || digits > max) return false;
    return std::all_of(text.begin() + 1, text.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

CommandParser::CommandParser(std::string single, std::vector<std::string> raw)
    : _single(std::move(single)), _raw(std::move(raw)) {}

bool CommandParser::complete(const std::string& text) const {
    if (text.size() == 1 && _single.find(text[0]) != std::string::npos) return true;
    if (address_command(text, 1, MAX_ADDRESS_DIGITS)) return true;
    return std::find(_raw.begin(), _raw.end(), text) != _raw.end();
}

bool CommandParser::strict_prefix(const std::string& text) const {
    // An address with the maximum number of digits is no longer a prefix, so feed() returns it
    // without waiting.
    if (address_command(text, 0, MAX_ADDRESS_DIGITS - 1)) return true;
    return std::any_of(_raw.begin(), _raw.end(), [&](const std::string& raw) {
        return raw.size() > text.size() && raw.compare(0, text.size(), text) == 0;
    });
}

std::vector<std::string> CommandParser::feed(std::uint8_t byte, TimePoint now) {
    std::vector<std::string> done;
    _pending.push_back(static_cast<char>(byte));
    _last_byte = now;
    if (strict_prefix(_pending)) return done;  // wait for more, or for the time-out
    // A lone byte that starts no known command is passed on as a command of its own.
    if (complete(_pending) || _pending.size() == 1) {
        done.push_back(std::move(_pending));
        _pending.clear();
        return done;
    }
    // This byte cannot continue the pending command: that one ends here, the byte starts anew.
    _pending.pop_back();
    done.push_back(std::move(_pending));
    _pending.clear();
    // Recurses only once, since _pending is now empty. With "a1" pending, an "x" that begins no
    // raw command yields "a1" and "x".
    for (auto& more : feed(byte, now)) done.push_back(std::move(more));
    return done;
}

std::optional<std::string> CommandParser::advance(TimePoint now) {
    // The deadline itself counts as expired. The text released may be incomplete, such as a bare
    // "a".
    if (_pending.empty() || now < _last_byte + INTER_BYTE_TIMEOUT) return std::nullopt;
    std::string done = std::move(_pending);
    _pending.clear();
    return done;
}

std::optional<TimePoint> CommandParser::next_deadline() const {
    if (_pending.empty()) return std::nullopt;
    return _last_byte + INTER_BYTE_TIMEOUT;
}

}  // namespace tandrel::sim
