#pragma once
// Paces bytes as a serial line at a given baud rate carries them: 10 bits per byte (start, 8 data,
// stop). Times are absolute from the moment a busy spell began, so rounding never accumulates.
#include <chrono>
#include <cstdint>

#include "sim/xmodem_receiver.h"

namespace tandrel::sim {

class LinePacer {
  public:
    static constexpr unsigned BITS_PER_BYTE = 10;

    // Baud 0: no pacing; every byte is due at once.
    explicit LinePacer(unsigned baud = 0) : _baud(baud) {}
    bool paced() const { return _baud != 0; }
    unsigned baud() const { return _baud; }

    // Bytes are about to go over a line that may have been idle: if it has been idle since before
    // `at`, they start crossing it at `at`; otherwise they follow the bytes still on it.
    void start(TimePoint at);
    // Treats the line as idle from now on (it stalled, or nothing is waiting).
    void stop() { _busy = false; }
    // How many bytes have fully crossed the line by `now` beyond those already consumed.
    std::uint64_t due(TimePoint now) const;
    // When the next `count` bytes (after those consumed) will have crossed the line.
    TimePoint due_at(std::uint64_t count) const;
    void consume(std::uint64_t count) { _count += count; }
    // Bytes per millisecond, at least 1: the batch size that keeps wake-ups to about one per ms.
    std::uint64_t bytes_per_ms() const;

  private:
    unsigned _baud;
    bool _busy = false;
    TimePoint _start{};
    std::uint64_t _count = 0;  // bytes consumed since _start
};

}  // namespace tandrel::sim
