#pragma once
// The byte operations the bootloader client needs from its port. The serial port implements them;
// a test or a fuzzer stands in with bytes in memory, so the client's reply handling runs without a
// terminal and at full speed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tandrel::device {

class ByteLink {
  public:
    virtual ~ByteLink() = default;
    virtual bool is_open() const = 0;
    // The line's speed: what a quiet gap is measured in.
    virtual unsigned baudrate() const = 0;
    virtual void write(std::span<const std::uint8_t> data) = 0;
    // Waits until everything written has gone out.
    virtual void flush() = 0;
    // Up to n bytes; fewer (possibly none) when the read time-out passes first. A failed line
    // throws SerialError.
    virtual std::vector<std::uint8_t> read(std::size_t n) = 0;
    // Bytes up to and including the next line feed, at most `max_bytes`, or what arrived until no
    // further byte came within `timeout` (empty when the line stayed silent).
    virtual std::vector<std::uint8_t> read_line(std::size_t max_bytes,
                                                std::chrono::milliseconds timeout) = 0;
    // Waits up to `wait` for input, then takes everything received (empty when none came).
    virtual std::vector<std::uint8_t> read_within(std::chrono::milliseconds wait) = 0;
    // Everything already received, without waiting.
    virtual std::vector<std::uint8_t> read_available() = 0;
    // Drops everything received and not yet read.
    virtual void reset_input_buffer() = 0;
    virtual void close() = 0;
};

}  // namespace tandrel::device
