#pragma once
// The simulated adapter's end of the serial line: the pseudo-terminal master, pacing at a baud
// rate in both directions (10 bits per byte) and the hex trace. Bytes are handed on when their
// last bit would have crossed a real line, so a reply never starts before its request has ended.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "velqa_async/async_queue.h"

namespace tandrel::sim {

class Line {
  public:
    using Clock = std::chrono::steady_clock;

    // Takes ownership of the master descriptor. Baud 0: no pacing.
    Line(asio::io_context& io, int master_fd, unsigned baud, bool trace);

    // Received bytes, in order, once they have crossed the line.
    std::function<void(std::span<const std::uint8_t>)> on_receive;

    // Queues bytes for the tool; they leave in order.
    void write(std::span<const std::uint8_t> bytes);

    asio::awaitable<void> read_loop();
    asio::awaitable<void> write_loop();
    void close();

  private:
    Clock::duration line_time(std::size_t bytes) const;
    void trace(const char* direction, std::span<const std::uint8_t> bytes) const;

    asio::posix::stream_descriptor _master;
    unsigned _baud;
    bool _trace;
    Clock::time_point _start;
    Clock::time_point _rx_free{};
    Clock::time_point _tx_free{};
    asio::steady_timer _rx_timer;
    asio::steady_timer _tx_timer;
    // A reply starts when the request's last byte arrived, not when this process got round to
    // it: our own scheduling delays must not count as line time.
    std::optional<Clock::time_point> _reply_origin;
    struct Outgoing {
        Clock::time_point due;  // when the last byte has crossed the line
        std::vector<std::uint8_t> bytes;
    };
    velqa::AsyncQueue<Outgoing> _tx_queue;
};

}  // namespace tandrel::sim
