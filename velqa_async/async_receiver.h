#pragma once
// A Receiver that routes what it decodes to two queues: acknowledgements for the AsyncSender
// waiting on them, and everything else for get_next_payload().
#include <optional>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "velqa/receiver.h"
#include "velqa_async/async_queue.h"
#include "velqa_async/async_sender.h"

namespace velqa {

inline constexpr double DEFAULT_RESPONSE_TIMEOUT = 0.5;

class AsyncReceiver : public Receiver {
  public:
    AsyncReceiver(AsyncSender& sender, tandrel::logging::Logger logger = nullptr);
    ~AsyncReceiver() override;

    // Longest wait for each item of the payload queue, in seconds.
    double response_timeout() const { return _response_timeout; }
    void set_response_timeout(double seconds) { _response_timeout = seconds; }

    // Takes received bytes, in order. The data are copied, so the call may run as a task of its
    // own.
    asio::awaitable<void> receive_data(std::vector<std::uint8_t> data);
    // The same, done at once, for readers that are plain callbacks.
    void feed(std::span<const std::uint8_t> data);

    // Sends what is due (replies included), then returns the peer's next payload. Raises
    // TimeoutError "Timeout waiting for payload" after response_timeout seconds without any
    // received bytes.
    asio::awaitable<Payload> get_next_payload();

    std::size_t queued_items() const { return _rx_queue.size(); }
    // Resynchronisation requests received from the peer so far. One that arrives while nothing of
    // ours is pending reaches only the payload queue, so an application streaming several payloads
    // watches this to learn that the peer discarded what it had.
    std::uint64_t peer_resyncs() const { return _peer_resyncs; }

    // Called by the sender when it goes away first.
    void _forget_async_sender() { _async_sender = nullptr; }

  private:
    void _route(std::optional<Received> result, bool sender_busy);

    AsyncSender* _async_sender;
    double _response_timeout = DEFAULT_RESPONSE_TIMEOUT;
    AsyncQueue<std::optional<Received>> _rx_queue;
    std::uint64_t _peer_resyncs = 0;
};

}  // namespace velqa
