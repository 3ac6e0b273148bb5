// Reads built on the platform's fill(): the same on every system.
#include <algorithm>

#include "tools/device/serial_port.h"

namespace tandrel::device {

std::chrono::milliseconds quiet_gap(unsigned baudrate, std::chrono::milliseconds floor) {
    using std::chrono::microseconds;
    const auto chars =
        baudrate == 0 ? microseconds(0)
                      : microseconds(std::uint64_t{QUIET_CHARACTERS} * 10 * 1'000'000 / baudrate);
    auto quiet = std::max<microseconds>(chars, floor) + floor;
    return std::chrono::ceil<std::chrono::milliseconds>(quiet);
}

std::vector<std::uint8_t> SerialPort::read_line(std::size_t max_bytes,
                                                std::chrono::milliseconds timeout) {
    std::lock_guard lock(_io_mutex);
    check_open();
    std::size_t scanned = 0;  // relative to _rx_pos: fill() may compact the buffer
    for (;;) {
        const std::size_t pending = _rx.size() - _rx_pos;
        auto start = _rx.begin() + static_cast<std::ptrdiff_t>(_rx_pos);
        auto limit = start + static_cast<std::ptrdiff_t>(std::min(pending, max_bytes));
        auto lf =
            std::find(start + static_cast<std::ptrdiff_t>(scanned), limit, std::uint8_t{'\n'});
        if (lf != limit || pending >= max_bytes) {
            auto end = lf != limit ? lf + 1 : limit;
            std::vector<std::uint8_t> line(start, end);
            _rx_pos += line.size();
            return line;
        }
        scanned = pending;
        if (!fill(Clock::now() + timeout)) {
            std::vector<std::uint8_t> line(_rx.begin() + static_cast<std::ptrdiff_t>(_rx_pos),
                                           _rx.end());
            _rx_pos = _rx.size();
            return line;
        }
    }
}

std::vector<std::uint8_t> SerialPort::read_within(std::chrono::milliseconds wait) {
    std::lock_guard lock(_io_mutex);
    check_open();
    if (_rx.size() == _rx_pos) fill(Clock::now() + wait);
    std::vector<std::uint8_t> out(_rx.begin() + static_cast<std::ptrdiff_t>(_rx_pos), _rx.end());
    _rx.clear();
    _rx_pos = 0;
    return out;
}

}  // namespace tandrel::device
