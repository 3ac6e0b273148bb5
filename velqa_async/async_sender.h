#pragma once
// A Sender driven on a single-threaded Asio loop: writes packets through the application's send
// function and waits, with time-outs, for their acknowledgements.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "velqa/payloads.h"
#include "velqa/sender.h"
#include "velqa_async/async_queue.h"
#include "velqa_async/errors.h"

namespace velqa {

class AsyncReceiver;

// Timed-out waits one process() call accepts before it gives up.
inline constexpr int MAX_TIMEOUTS_PER_PROCESS = 50;
inline constexpr double DEFAULT_ACK_TIMEOUT = 0.5;

class AsyncSender : public Sender {
  public:
    // Writes bytes to the link; the span is valid only during the call (or until the returned
    // awaitable completes), so a function that writes later must copy it.
    using SendFunction = std::function<void(std::span<const std::uint8_t>)>;
    using AsyncSendFunction = std::function<asio::awaitable<void>(std::span<const std::uint8_t>)>;
    // What arrives on the acknowledgement queue; PayloadResync marks a resynchronisation by the
    // peer that discarded our pending data.
    using AckItem = std::variant<PayloadACK, PayloadNAK, PayloadPayloadSizeACK, PayloadResync>;

    // `send` is a plain function (which blocks the loop while it runs) or one returning
    // asio::awaitable<void>.
    template <typename F>
    requires std::invocable<F&, std::span<const std::uint8_t>> AsyncSender(
        const asio::any_io_executor& executor, F&& send, tandrel::logging::Logger logger = nullptr)
        : Sender(std::move(logger)),
          _executor(executor),
          _ack_queue(executor),
          _command_attempts(max_nak() + 3) {
        using Result = std::invoke_result_t<F&, std::span<const std::uint8_t>>;
        if constexpr (std::is_same_v<Result, asio::awaitable<void>>) {
            _send_func = AsyncSendFunction(std::forward<F>(send));
        } else {
            _send_func = SendFunction(std::forward<F>(send));
        }
    }
    ~AsyncSender() override;

    const asio::any_io_executor& executor() const { return _executor; }

    // Largest piece handed to the send function at once; at least 1.
    std::size_t mtu() const { return _mtu; }
    void set_mtu(long long value);

    // Longest wait for each acknowledgement, in seconds.
    double ack_timeout() const { return _ack_timeout; }
    void set_ack_timeout(double seconds) { _ack_timeout = seconds; }

    // Attempts for one command in send_command_wait_response.
    int command_attempts() const { return _command_attempts; }
    void set_command_attempts(int attempts) { _command_attempts = attempts; }

    // Sends everything the sender has to send and waits for the acknowledgements. Raises
    // TimeoutError "Timeout waiting for ACK" at the 51st timed-out wait, NAKError, ResyncError.
    asio::awaitable<void> process();

    // Sends a CBOR command, retrying up to command_attempts times, and returns the peer's next
    // payload.
    asio::awaitable<Payload> send_command_wait_response(QCborValue command);

    // Writes `data` and waits for one acknowledgement.
    asio::awaitable<void> send_await_ack(std::vector<std::uint8_t> data);

    // The abort packet goes out with the next process().
    asio::awaitable<void> abort();

    asio::awaitable<void> _do_send(std::span<const std::uint8_t> data);
    asio::awaitable<void> _send_data(std::span<const std::uint8_t> data);
    asio::awaitable<void> _await_ack();

    // For the paired AsyncReceiver.
    void _push_ack(AckItem item) { _ack_queue.push(std::move(item)); }
    // The peer resynchronised while a payload, an abort, a resynchronisation or a payload-size
    // request of ours was pending: the next process() reports it as ResyncError.
    void _peer_resync_discarded();
    void _set_async_receiver(AsyncReceiver* receiver) { _async_receiver = receiver; }

  private:
    asio::any_io_executor _executor;
    AsyncQueue<AckItem> _ack_queue;
    std::variant<SendFunction, AsyncSendFunction> _send_func;
    std::size_t _mtu = MAX_PACKET_OVERHEAD + MAX_PAYLOAD_BYTES;
    double _ack_timeout = DEFAULT_ACK_TIMEOUT;
    int _command_attempts;
    AsyncReceiver* _async_receiver = nullptr;
    bool _discarded_by_peer = false;
};

// Seconds as a steady-clock duration; negative and NaN count as zero.
std::chrono::steady_clock::duration to_duration(double seconds);

}  // namespace velqa
