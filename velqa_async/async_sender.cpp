/*
 * Drives the passive sender over an Asio loop. process() takes one encoded packet at a time,
 * writes it in pieces and, if an acknowledgement is due, waits on the queue that the paired
 * receiver fills. Items on that queue mainly wake the waiter, which then reads the outcome from
 * the sender's state. Timed-out waits are retried inside process(), while a NAK or a
 * resynchronisation reaches its caller as an exception. Command sending adds its own retries on
 * top, then asks the receiver for the reply.
 */
#include "velqa_async/async_sender.h"

#include <cmath>
#include <exception>

#include "velqa/errors.h"
#include "velqa_async/async_receiver.h"

namespace velqa {

std::chrono::steady_clock::duration to_duration(double seconds) {
    // The negated comparison also catches NaN, which compares false with everything.
    if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
    // Beyond a year is as good as forever, and keeps the deadline arithmetic from overflowing.
    constexpr double MAX_SECONDS = 365.0 * 24 * 3600;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::min(seconds, MAX_SECONDS)));
}

AsyncSender::~AsyncSender() {
    if (_async_receiver) _async_receiver->_forget_async_sender();
}

void AsyncSender::set_mtu(long long value) {
    // A step of zero would keep the loop in _send_data from advancing.
    if (value < 1) throw ValueError("MTU must be at least 1 byte");
    _mtu = static_cast<std::size_t>(value);
}

asio::awaitable<void> AsyncSender::_do_send(std::span<const std::uint8_t> data) {
    if (auto* async_send = std::get_if<AsyncSendFunction>(&_send_func)) {
        co_await (*async_send)(data);
    } else {
        std::get<SendFunction>(_send_func)(data);
    }
}

asio::awaitable<void> AsyncSender::_send_data(std::span<const std::uint8_t> data) {
    for (std::size_t at = 0; at < data.size(); at += _mtu) {
        // The last piece may be shorter: 250 bytes at an MTU of 100 go out as 100, 100 and 50.
        co_await _do_send(data.subspan(at, std::min(_mtu, data.size() - at)));
    }
    logger()->info("Sent {} bytes", data.size());
}

void AsyncSender::_peer_resync_discarded() {
    // The flag stays set when nobody is waiting on the queue, so the next process() still reports
    // the loss.
    _discarded_by_peer = true;
    _ack_queue.push(PayloadResync{});  // wakes a waiting _await_ack
}

asio::awaitable<void> AsyncSender::_await_ack() {
    for (;;) {
        std::optional<AckItem> item = co_await _ack_queue.pop(to_duration(_ack_timeout));
        if (!item) {
            handle_timeout();
            throw TimeoutError("Timeout waiting for ACK");
        }
        if (last_packet_nak()) throw NAKError();
        if (!is_waiting_for_ack()) {
            const auto* ack = std::get_if<PayloadACK>(&*item);
            // ACK 0 with seq_num back at 1: our resynchronisation went through and discarded
            // whatever was queued.
            if (ack && ack->seq_num == 0 && seq_num() == 1) throw ResyncError();
            // A resynchronisation by the peer discards it just the same.
            if (_discarded_by_peer) {
                _discarded_by_peer = false;
                throw ResyncError();
            }
            co_return;
        }
        // An ACK or NAK for another packet, or a late one: keep waiting.
    }
}

asio::awaitable<void> AsyncSender::process() {
    int timeouts = 0;
    for (;;) {
        if (_discarded_by_peer) {
            // Cleared before the throw so that one discard is reported once.
            _discarded_by_peer = false;
            throw ResyncError();
        }
        std::optional<std::vector<std::uint8_t>> bytes = bytes_to_send();
        if (!bytes) co_return;
        bool timed_out = false;
        try {
            co_await _send_data(*bytes);
            if (is_waiting_for_ack()) co_await _await_ack();
        } catch (const TimeoutError&) {
            // handle_timeout has made the packet due again.
            timed_out = true;
        }
        // Counts timed-out waits across all packets of this call; at the default half second each,
        // a silent peer holds it for about 25.5 seconds.
        if (timed_out && ++timeouts > MAX_TIMEOUTS_PER_PROCESS) {
            throw TimeoutError("Timeout waiting for ACK");
        }
    }
}

asio::awaitable<void> AsyncSender::send_await_ack(std::vector<std::uint8_t> data) {
    logger()->info("Have {} bytes to send", data.size());
    co_await _send_data(data);
    co_await _await_ack();
}

asio::awaitable<void> AsyncSender::abort() {
    // The qualified name reaches the base class method that this coroutine hides. Nothing is
    // requested until the returned awaitable is awaited.
    Sender::abort();
    co_return;
}

asio::awaitable<Payload> AsyncSender::send_command_wait_response(QCborValue command) {
    if (!_async_receiver)
        throw std::logic_error("send_command_wait_response needs an AsyncReceiver");
    int attempts_left = _command_attempts;
    bool delivered = false;
    while (!delivered) {
        if (!send_cbor(command)) {
            // Queuing behind a payload still being packed would answer the wrong request.
            throw std::logic_error("Unable to queue a command while another payload is being sent");
        }
        bool requeue = false;
        while (!delivered && !requeue) {
            std::exception_ptr failure;
            try {
                co_await process();
                delivered = true;
            } catch (const ResyncError&) {
                failure = std::current_exception();
                requeue = true;  // the resynchronisation discarded the queued command
            } catch (const TimeoutError&) {
                // The packet stays with the sender, so the next process() sends it again without
                // queuing the command twice.
                failure = std::current_exception();
            } catch (const NAKError&) {
                failure = std::current_exception();
            }
            // Requeuing does not reset the count: with 7 attempts, the seventh failure of these
            // three kinds is rethrown.
            if (!delivered && --attempts_left <= 0) std::rethrow_exception(failure);
        }
    }
    co_return co_await _async_receiver->get_next_payload();
}

}  // namespace velqa
