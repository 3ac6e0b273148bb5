/*
 * Moves bytes between the pseudo-terminal master and the adapter, delaying them as a serial line
 * of the chosen baud rate would. read_loop() waits until a piece has crossed the line, notes that
 * moment in _reply_origin and calls on_receive. A write() made from there computes its due time
 * from that moment and queues the bytes, which write_loop() sends when they are due. _rx_free and
 * _tx_free hold the time at which each direction is next idle.
 */
#include "sim/adapter/line.h"

#include <sys/ioctl.h>

#include <array>

#include <fmt/format.h>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace tandrel::sim {
namespace {

// Paced reads take little at a time, so a short reply behind a long packet is not held back.
constexpr std::size_t PACED_READ = 64;
constexpr std::size_t UNPACED_READ = 4096;
// Only bounds one wait in write_loop(); when it runs out with nothing queued, the loop waits
// again.
constexpr std::chrono::hours IDLE_WAIT{1};

}  // namespace

Line::Line(asio::io_context& io, int master_fd, unsigned baud, bool trace)
    : _master(io, master_fd),
      _baud(baud),
      _trace(trace),
      _start(Clock::now()),
      _rx_timer(io),
      _tx_timer(io),
      _tx_queue(io.get_executor()) {}

Line::Clock::duration Line::line_time(std::size_t bytes) const {
    if (_baud == 0) return Clock::duration::zero();
    // 64 bytes at 115200 baud are 640 bits, about 5.6 ms.
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) * 10.0 / _baud));
}

void Line::trace(const char* direction, std::span<const std::uint8_t> bytes) const {
    if (!_trace) return;
    std::string hex;
    for (std::uint8_t b : bytes) hex += fmt::format(" {:02x}", b);
    fmt::print(stderr, "{:11.6f} {} {:5}{}\n",
               std::chrono::duration<double>(Clock::now() - _start).count(), direction,
               bytes.size(), hex);
}

void Line::write(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    const auto now = Clock::now();
    // At 10000 baud a byte takes 1 ms. If the request ended at 100 ms and this runs at 103 ms, a
    // 5-byte reply is due at 105 ms, not 108. The origin serves one write; later ones follow
    // through _tx_free.
    const auto origin = std::min(now, _reply_origin.value_or(now));
    _reply_origin.reset();
    _tx_free = std::max(origin, _tx_free) + line_time(bytes.size());
    _tx_queue.push({_tx_free, {bytes.begin(), bytes.end()}});
}

asio::awaitable<void> Line::read_loop() {
    std::array<std::uint8_t, UNPACED_READ> buffer{};
    const std::size_t piece = _baud ? PACED_READ : UNPACED_READ;
    for (;;) {
        std::error_code ec;
        // Bytes already waiting were sent behind the previous ones: they follow them on the
        // line, however late this task got round to reading them.
        int waiting = 0;
        // Has to be asked before the read: afterwards, bytes that arrived during the wait would
        // look the same as bytes already waiting.
        const bool continued =
            ::ioctl(_master.native_handle(), FIONREAD, &waiting) == 0 && waiting > 0;
        const std::size_t n = co_await _master.async_read_some(
            asio::buffer(buffer.data(), piece), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        if (_baud) {
            // A line busy with earlier bytes delays these; an idle one starts them now.
            _rx_free = (continued ? _rx_free : std::max(Clock::now(), _rx_free)) + line_time(n);
            _rx_timer.expires_at(_rx_free);
            co_await _rx_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
        }
        // Set before on_receive, so that a write() made inside the callback finds it.
        if (_baud) _reply_origin = _rx_free;
        trace("rx", std::span(buffer.data(), n));
        // The span points into the reused buffer and is overwritten by the next read.
        if (on_receive) on_receive(std::span(buffer.data(), n));
    }
}

asio::awaitable<void> Line::write_loop() {
    for (;;) {
        auto item = co_await _tx_queue.pop(IDLE_WAIT);
        if (!item) continue;
        std::error_code ec;
        if (_baud) {
            _tx_timer.expires_at(item->due);
            co_await _tx_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
        }
        co_await asio::async_write(_master, asio::buffer(item->bytes),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        trace("tx", item->bytes);
    }
}

void Line::close() {
    std::error_code ignored;
    _rx_timer.cancel();
    _tx_timer.cancel();
    _master.close(ignored);
}

}  // namespace tandrel::sim
