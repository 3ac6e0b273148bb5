#pragma once
// Splits the bootloader's input stream into commands. Commands come without a terminator: most
// are one character; "a" takes up to five hex digits of a load address ("a4000"); extra raw
// commands are matched as exact strings. A command that a longer one begins with is taken once
// the line has been quiet for INTER_BYTE_TIMEOUT, or once a byte shows the longer one is not
// coming.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/xmodem_receiver.h"

namespace tandrel::sim {

class CommandParser {
  public:
    static constexpr std::chrono::milliseconds INTER_BYTE_TIMEOUT{100};
    static constexpr std::size_t MAX_ADDRESS_DIGITS = 5;

    // `single` lists the one-character commands that the bootloader knows, `raw` the exact
    // multi-character ones. Any other single byte is a complete (unknown) command by itself.
    CommandParser(std::string single, std::vector<std::string> raw);

    // Returns the commands this byte completed: none, one, or two (a pending command cut short
    // by a byte that cannot continue it, and that byte on its own).
    std::vector<std::string> feed(std::uint8_t byte, TimePoint now);
    // Returns the pending command once the inter-byte time-out has passed.
    std::optional<std::string> advance(TimePoint now);
    std::optional<TimePoint> next_deadline() const;
    void clear() { _pending.clear(); }

  private:
    bool complete(const std::string& text) const;
    bool strict_prefix(const std::string& text) const;

    std::string _single;
    std::vector<std::string> _raw;
    std::string _pending;
    TimePoint _last_byte;
};

}  // namespace tandrel::sim
