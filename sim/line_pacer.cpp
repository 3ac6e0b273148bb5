/*
 * Converts between elapsed time and byte counts for one line: due rounds down to whole bytes,
 * due_at rounds up to the nanosecond, and both measure from the origin and count that start
 * resets.
 */
#include "sim/line_pacer.h"

#include <algorithm>

namespace tandrel::sim {

namespace {
constexpr std::uint64_t NS_PER_S = 1'000'000'000;
}

void LinePacer::start(TimePoint at) {
    if (!paced()) return;
    // due_at(0) is when the last consumed byte finished, so a later `at` means a gap and a new
    // origin.
    if (_busy && due_at(0) >= at) return;  // still busy: the new bytes queue up behind
    _busy = true;
    _start = at;
    _count = 0;
}

std::uint64_t LinePacer::due(TimePoint now) const {
    if (!paced()) return UINT64_MAX;
    if (!_busy || now <= _start) return 0;
    auto elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - _start).count());
    // Bytes complete at _start + k * 10 / baud seconds. Split so the products cannot overflow.
    constexpr std::uint64_t NS_PER_BIT_UNIT = NS_PER_S * BITS_PER_BYTE;
    std::uint64_t total =
        elapsed / NS_PER_BIT_UNIT * _baud + elapsed % NS_PER_BIT_UNIT * _baud / NS_PER_BIT_UNIT;
    return total > _count ? total - _count : 0;
}

TimePoint LinePacer::due_at(std::uint64_t count) const {
    if (!paced()) return TimePoint::min();
    std::uint64_t k = _count + count;
    constexpr std::uint64_t NS_PER_BIT_UNIT = NS_PER_S * BITS_PER_BYTE;
    // Rounding up makes due agree at the returned time: at 115200 baud one byte takes 86806 ns,
    // and at 86805 due still gives 0.
    std::uint64_t ns =
        k / _baud * NS_PER_BIT_UNIT + (k % _baud * NS_PER_BIT_UNIT + _baud - 1) / _baud;
    return _start + std::chrono::nanoseconds(ns);
}

std::uint64_t LinePacer::bytes_per_ms() const {
    if (!paced()) return UINT64_MAX;
    return std::max<std::uint64_t>(1, _baud / BITS_PER_BYTE / 1000);
}

}  // namespace tandrel::sim
