#include "velqa_async/async_receiver.h"

namespace velqa {

AsyncReceiver::AsyncReceiver(AsyncSender& sender, tandrel::logging::Logger logger)
    : Receiver(sender, std::move(logger)), _async_sender(&sender), _rx_queue(sender.executor()) {
    sender._set_async_receiver(this);
}

AsyncReceiver::~AsyncReceiver() {
    if (_async_sender) _async_sender->_set_async_receiver(nullptr);
}

void AsyncReceiver::feed(std::span<const std::uint8_t> data) {
    if (!_async_sender)
        throw std::logic_error("AsyncReceiver used after its AsyncSender was destroyed");
    bool busy = _async_sender->has_data_pending();
    _route(Receiver::receive_data(data), busy);
    // Frames that arrived together with the one just handled are handled now, not when the
    // next bytes happen to come: an answer may be waiting among them.
    while (_has_buffered_frame()) {
        busy = _async_sender->has_data_pending();
        _route(Receiver::receive_data({}), busy);
    }
}

asio::awaitable<void> AsyncReceiver::receive_data(std::vector<std::uint8_t> data) {
    feed(data);
    co_return;
}

void AsyncReceiver::_route(std::optional<Received> result, bool sender_busy) {
    if (result) {
        if (auto* ack = std::get_if<PayloadACK>(&*result)) {
            _async_sender->_push_ack(*ack);
            return;
        }
        if (auto* nak = std::get_if<PayloadNAK>(&*result)) {
            _async_sender->_push_ack(*nak);
            return;
        }
        if (auto* size_ack = std::get_if<PayloadPayloadSizeACK>(&*result)) {
            _async_sender->_push_ack(*size_ack);
            return;
        }
        if (std::holds_alternative<PayloadResync>(*result)) {
            ++_peer_resyncs;
            if (sender_busy) _async_sender->_peer_resync_discarded();
        }
    } else if (!_rx_queue.empty() && !_rx_queue.back()) {
        // Empty results only tell a waiting get_next_payload that bytes are coming; a run of
        // them behind one another says no more than the first (and nobody waits while the
        // queue holds anything).
        return;
    }
    _rx_queue.push(std::move(result));
}

asio::awaitable<Payload> AsyncReceiver::get_next_payload() {
    for (;;) {
        bool process_timed_out = false;
        try {
            co_await _async_sender->process();
        } catch (const TimeoutError&) {
            process_timed_out = true;
        }
        if (process_timed_out) throw TimeoutError("Timeout waiting for payload");
        std::optional<std::optional<Received>> item =
            co_await _rx_queue.pop(to_duration(_response_timeout));
        if (!item) throw TimeoutError("Timeout waiting for payload");
        if (*item) {
            if (auto payload = as_payload(**item)) co_return *payload;
        }
    }
}

}  // namespace velqa
