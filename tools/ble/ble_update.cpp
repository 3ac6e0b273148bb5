#include "tools/ble/ble_update.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/serial_port.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <fmt/format.h>

#include "common/qt_hash.h"
#include "tools/ble/adapter_port_lines.h"
#include "tools/ble/errors.h"
#include "tools/ble/final_answer.h"
#include "tools/ble/update_command.h"
#include "tools/device/errors.h"
#include "velqa/payloads.h"
#include "velqa_async/async_receiver.h"
#include "velqa_async/async_sender.h"
#include "velqa_async/errors.h"

namespace tandrel::ble {
namespace {

constexpr std::size_t READ_CHUNK = 512;
// Packets of a best-effort abort: a pending control reply may have to go first.
constexpr int ABORT_PACKETS = 3;

// Text for the callbacks and error messages. Binary and raw payloads show their full length but
// just the first 32 bytes in hex, so a large answer stays readable.
std::string describe_answer(const velqa::Payload& answer) {
    if (const auto* cbor = std::get_if<velqa::PayloadCBOR>(&answer)) {
        std::string text = cbor->decoded.toDiagnosticNotation().toStdString();
        if (!cbor->valid) text += " (does not match the protocol's schema)";
        return text;
    }
    if (const auto* binary = std::get_if<velqa::PayloadBinary>(&answer)) {
        return fmt::format(
            "binary data, {} bytes: {}", binary->data.size(),
            hex_lower(
                std::span(binary->data).first(std::min<std::size_t>(binary->data.size(), 32))));
    }
    if (const auto* raw = std::get_if<velqa::PayloadRawData>(&answer)) {
        return fmt::format(
            "{} bytes that are not CBOR: {}", raw->data.size(),
            hex_lower(std::span(raw->data).first(std::min<std::size_t>(raw->data.size(), 32))));
    }
    return velqa::to_string(answer);
}

// A resynchronisation or an abort in place of an answer means the adapter dropped the exchange.
void check_answer(const velqa::Payload& answer) {
    if (std::holds_alternative<velqa::PayloadResync>(answer) ||
        std::holds_alternative<velqa::PayloadABORT>(answer)) {
        throw velqa::ResyncError();
    }
}

}  // namespace

struct BleUpdate::Session {
    BleUpdate& owner;
    asio::io_context& io;
    std::vector<std::uint8_t> image;
    asio::serial_port port;
    velqa::AsyncSender sender;
    velqa::AsyncReceiver receiver;
    asio::cancellation_signal cancel_main;
    std::exception_ptr abort_reason;  // unplugged or stopped: wins over what the task reports
    std::exception_ptr main_error;
    // Set when the procedure has completed, with or without an error. From then on abort_with()
    // and stop() do nothing.
    bool main_done = false;
    // Tells our own close from a lost adapter: the reader gets an error in both cases and reports
    // a loss when this is false.
    bool port_closed = false;

    Session(BleUpdate& o, asio::io_context& context, std::vector<std::uint8_t> data)
        : owner(o),
          io(context),
          image(std::move(data)),
          port(context),
          sender(
              context.get_executor(),
              [this](std::span<const std::uint8_t> bytes) { return write(bytes); }, o._logger),
          receiver(sender, o._logger) {
        sender.set_ack_timeout(o._timing.ack_timeout);
        sender.set_command_attempts(o._timing.command_attempts);
        receiver.set_response_timeout(o._timing.response_timeout);
    }

    asio::serial_port::native_handle_type fd() { return port.native_handle(); }

    void open() {
        const std::string& path = owner._port;
        std::error_code ec;
        port.open(path, ec);
        if (ec) {
            throw device::SerialError(device::open_failure_text(path, ec.value()), ec.value());
        }
        // One program at a time on the adapter: a second one would split its answers.
        if (const std::string why = lines::make_exclusive(fd()); !why.empty())
            owner._logger->debug("{}: exclusive mode not available: {}", path, why);
        using P = asio::serial_port;
        port.set_option(P::baud_rate(BLE_BAUDRATE), ec);
        if (!ec) port.set_option(P::character_size(8), ec);
        if (!ec) port.set_option(P::parity(P::parity::none), ec);
        if (!ec) port.set_option(P::stop_bits(P::stop_bits::one), ec);
        if (!ec) port.set_option(P::flow_control(P::flow_control::none), ec);
        if (ec) {
            close_port();
            throw device::SerialError(
                fmt::format("Failed to set up {} at {} baud: {}", path, BLE_BAUDRATE, ec.message()),
                ec.value());
        }
        // RTS low, as the adapter expects. Pseudo-terminals and some adapters have no modem
        // lines: that is "not supported here", not a failure.
        if (const lines::Failure failure = lines::clear_rts(fd()); failure.code != 0) {
            close_port();
            throw device::SerialError(
                fmt::format("Failed to clear RTS on {}: {}", path, failure.text), failure.code);
        }
    }

    void close_port() {
        if (port_closed) return;
        port_closed = true;
        if (port.is_open()) {
            // Exclusive mode would outlive us on a pseudo-terminal whose far side stays open.
            lines::release_exclusive(fd());
            std::error_code ignored;
            port.close(ignored);
        }
    }

    // Builds the exception without throwing it, so that it can be kept as the abort reason and
    // rethrown later from run().
    std::exception_ptr lost_adapter(const std::error_code& ec) const {
        const std::string reason =
            ec == asio::error::eof ? std::string("the port was closed") : ec.message();
        return std::make_exception_ptr(device::SerialError(
            fmt::format("Lost the BLE adapter on {} ({}). Check that it is plugged in and "
                        "start the update again.",
                        owner._port, reason),
            ec.value()));
    }

    // Ends the update at once: the task waiting for the adapter is cancelled and the port closed.
    void abort_with(std::exception_ptr reason) {
        if (main_done) return;
        // The first reason stays. It is stored before the cancellation and the close, because the
        // errors those two cause are replaced by it in write() and run().
        if (!abort_reason) abort_reason = std::move(reason);
        cancel_main.emit(asio::cancellation_type::terminal);
        close_port();
    }

    // The bytes are not copied, so the caller must keep them alive until the coroutine completes.
    asio::awaitable<void> write(std::span<const std::uint8_t> bytes) {
        // Once the port is closed, the caller gets the reason for the close instead of an error
        // about a bad descriptor.
        if (port_closed) std::rethrow_exception(abort_reason ? abort_reason : lost_adapter({}));
        std::error_code ec;
        co_await asio::async_write(port, asio::buffer(bytes.data(), bytes.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            // The error may come from abort_with() closing the port during the write, so a reason
            // already recorded goes before a new "lost adapter".
            auto failure = abort_reason ? abort_reason : lost_adapter(ec);
            abort_with(failure);
            std::rethrow_exception(failure);
        }
    }

    asio::awaitable<void> read_loop() {
        std::array<std::uint8_t, READ_CHUNK> buffer{};
        for (;;) {
            std::error_code ec;
            const std::size_t n = co_await port.async_read_some(
                asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
            // Bytes are handed over before the error is looked at, so data delivered together with
            // an error is not lost.
            if (n > 0) {
                try {
                    receiver.feed(std::span(buffer.data(), n));
                } catch (...) {
                    // An exception from the receiver ends the whole update, as the procedure would
                    // otherwise keep waiting for an answer that no one reads.
                    abort_with(std::current_exception());
                    co_return;
                }
            }
            if (ec) {
                // End of file or EIO: the adapter was unplugged. Waiting for time-outs would only
                // make the user wait for nothing.
                if (!port_closed) abort_with(lost_adapter(ec));
                co_return;
            }
        }
    }

    // Called on the loop by stop().
    void stop() {
        if (main_done || port_closed) return;
        // The abort packet has to be written before abort_with(), which closes the port.
        send_abort_best_effort();
        abort_with(std::make_exception_ptr(device::CancelledError()));
    }

    void send_abort_best_effort() {
        sender.velqa::Sender::abort();  // the plain one: the packet is written here
        for (int i = 0; i < ABORT_PACKETS; ++i) {
            auto bytes = sender.bytes_to_send();
            if (!bytes) break;
            if (!lines::write_within(fd(), *bytes, owner._timing.abort_write)) return;
        }
    }

    asio::awaitable<void> send_with_nak_retries() {
        // One damaged packet should not cost the whole update: a NAKed packet goes again, up to
        // the sender's own NAK limit for that packet.
        int naks = 0;
        int nak_seq = -1;
        for (;;) {
            try {
                co_await sender.process();
                co_return;
            } catch (const velqa::NAKError&) {
                const int seq = sender.seq_num();
                // Counts NAKs in a row for the same packet: NAKs for packets 5, 5 and 6 give 1, 2
                // and 1. With a limit of 3, the fourth NAK for one packet is passed on to the
                // caller.
                naks = seq == nak_seq ? naks + 1 : 1;
                nak_seq = seq;
                if (naks > sender.max_nak()) throw;
                owner._logger->warn("NAK for packet {}: sending it again", seq);
            }
        }
    }

    // The steps depend on each other: the size reply sets the chunk size, the command must be
    // answered before image data goes out, and the final answer follows the last chunk. Every
    // failure leaves as an exception, which the completion handler in run() stores. Callbacks are
    // optional and run on the loop's thread.
    asio::awaitable<void> procedure() {
        auto& cb = owner._callbacks;
        sender.payload_size_request();
        co_await sender.process();
        const auto remote_max = sender.remote_max_payload();
        if (!remote_max) {
            throw BleUpdateError(
                "The BLE adapter did not report the largest payload it accepts (it "
                "resynchronised the link instead). Unplug it, plug it in again and retry.");
        }
        const std::size_t chunk = chunk_size_for(*remote_max);
        sender.resync();

        if (cb.step_begin) cb.step_begin(image.size());
        const velqa::Payload response =
            co_await sender.send_command_wait_response(build_update_command(image));
        owner._logger->info("Received {}", velqa::to_string(response));
        check_answer(response);
        if (cb.answer) cb.answer("command", describe_answer(response));

        // A resynchronisation by the adapter from here on means it discarded the image so far.
        const std::uint64_t resyncs = receiver.peer_resyncs();
        // Compares counters because nothing calls get_next_payload() while chunks are being sent,
        // so a resynchronisation in that phase would not be noticed as a payload.
        auto check_no_resync = [&] {
            if (receiver.peer_resyncs() != resyncs) throw velqa::ResyncError();
        };
        if (cb.output) {
            cb.output(fmt::format("Sending {} bytes, SHA256: {}\n", image.size(),
                                  sha256(image).toHex().toStdString()));
        }
        std::size_t sent = 0;
        while (sent < image.size()) {
            // The last chunk takes what is left: 10000 bytes in chunks of 4096 go as 4096, 4096
            // and 1808.
            const std::size_t n = std::min(chunk, image.size() - sent);
            check_no_resync();
            if (!sender.send_binary(std::span(image).subspan(sent, n))) {
                throw BleUpdateError(
                    "Could not queue image data: the link is still sending an earlier payload");
            }
            co_await send_with_nak_retries();
            // Advanced after the chunk has gone through, so `progress` reports a running total
            // without bytes still under way.
            sent += n;
            if (cb.output) cb.output(".");
            if (cb.progress) cb.progress(sent);
        }

        const double former = receiver.response_timeout();
        // The final answer gets a time limit of its own; the former one is put back for the ACK
        // that follows.
        receiver.set_response_timeout(owner._timing.final_timeout);
        const velqa::Payload final_answer = co_await receiver.get_next_payload();
        receiver.set_response_timeout(former);
        owner._logger->info("Received {}", velqa::to_string(final_answer));
        check_answer(final_answer);
        check_no_resync();
        // The adapter resends its answer until acknowledged: the ACK goes out before the port
        // closes.
        co_await sender.process();
        const std::string answer_text = describe_answer(final_answer);
        const auto* cbor = std::get_if<velqa::PayloadCBOR>(&final_answer);
        // Judged after the ACK has gone out, so the adapter's answer is acknowledged even when it
        // reports a failure.
        if (cbor && answer_reports_failure(cbor->decoded)) {
            if (cb.output) cb.output("\n");  // ends the line of progress dots
            if (cb.answer) cb.answer("final", answer_text);
            throw BleUpdateError(fmt::format(
                "The BLE adapter reported that the image failed: {}. Its firmware was not "
                "updated; check the image file and start the update again.",
                answer_text));
        }
        if (cb.output) cb.output("\nOperation complete\n");
        if (cb.answer) cb.answer("final", answer_text);
    }
};

BleUpdate::BleUpdate(std::string port, std::string image_path, BleUpdateCallbacks callbacks,
                     tandrel::logging::Logger logger, BleUpdateTiming timing)
    : _port(std::move(port)),
      _image_path(std::move(image_path)),
      _callbacks(std::move(callbacks)),
      _logger(logger ? std::move(logger) : tandrel::logging::get("BleUpdate")),
      _timing(timing) {}

BleUpdate::BleUpdate(std::string port, std::vector<std::uint8_t> image,
                     BleUpdateCallbacks callbacks, tandrel::logging::Logger logger,
                     BleUpdateTiming timing)
    : _port(std::move(port)),
      _image(std::move(image)),
      _callbacks(std::move(callbacks)),
      _logger(logger ? std::move(logger) : tandrel::logging::get("BleUpdate")),
      _timing(timing) {}

BleUpdate::~BleUpdate() = default;

void BleUpdate::run() {
    {
        std::lock_guard lock(_mutex);
        if (_running || _finished) throw std::logic_error("BleUpdate::run() runs once");
        _running = true;
        _run_thread = std::this_thread::get_id();
    }
    struct Done {
        BleUpdate& self;
        ~Done() {
            std::lock_guard lock(self._mutex);
            self._session = nullptr;
            self._io = nullptr;
            self._finished = true;
            self._finished_cv.notify_all();
        }
    } done{*this};

    auto stopped = [this] {
        std::lock_guard lock(_mutex);
        return _stop_requested;
    };
    if (stopped()) throw device::CancelledError();
    // The image first: a bad file must not leave the adapter half-way into an update.
    std::vector<std::uint8_t> image = _image ? std::move(*_image) : read_image(_image_path);
    _image.reset();

    asio::io_context io(1);
    Session session(*this, io, std::move(image));
    session.open();
    {
        std::lock_guard lock(_mutex);
        if (_stop_requested) {
            session.close_port();
            throw device::CancelledError();
        }
        _session = &session;
        _io = &io;
    }

    // Exceptions of both tasks are captured here: a detached coroutine would lose them.
    asio::co_spawn(io, session.read_loop(), [&session](std::exception_ptr e) {
        if (e) session.abort_with(e);
    });
    asio::co_spawn(
        io, session.procedure(),
        asio::bind_cancellation_slot(session.cancel_main.slot(), [&session](std::exception_ptr e) {
            session.main_done = true;
            session.main_error = e;
            session.close_port();  // ends the reader; the loop then drains
        }));
    io.run();
    {
        std::lock_guard lock(_mutex);
        _session = nullptr;
        _io = nullptr;
    }
    if (_callbacks.resends) _callbacks.resends(session.sender.resent_packets());

    std::exception_ptr failure;
    if (session.main_error) {
        failure = session.abort_reason ? session.abort_reason : session.main_error;
    } else if (!session.main_done) {
        failure = session.abort_reason;  // the loop ended without the task: should not happen
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const device::CancelledError&) {
            _logger->info("BLE update cancelled");
            throw;
        } catch (const std::exception& e) {
            _logger->error("Error: {}", e.what());
            throw;
        }
    }
}

// Before run() has published the session it just leaves the flag, which run() turns into a
// CancelledError. From another thread it returns without waiting for the update to end;
// wait_finished() is there for that.
void BleUpdate::stop() {
    std::unique_lock lock(_mutex);
    _stop_requested = true;
    if (_io && _session) {
        Session* session = _session;
        if (_run_thread == std::this_thread::get_id()) {
            // From one of our own callbacks (a broken pipe met while printing progress): the loop
            // is busy right here, so a posted stop would never run before the caller gives up.
            lock.unlock();
            // The lock is released first because the abort packets may take until their deadline,
            // and other threads need the mutex meanwhile.
            session->stop();
            return;
        }
        // Posted with the lock held, so run() cannot clear the pointers and destroy the loop in
        // between. If the loop has already drained, the task is discarded with it and does not
        // touch the session.
        asio::post(*_io, [session] { session->stop(); });
    }
}

bool BleUpdate::wait_finished(std::chrono::milliseconds timeout) {
    std::unique_lock lock(_mutex);
    // run() on this very thread cannot end while we wait here.
    if (_running && !_finished && _run_thread == std::this_thread::get_id()) return false;
    // `_running` is not reset after a run, so the second condition means that a stop came before
    // run() was called; there is then nothing to wait for. A time-out gives false.
    return _finished_cv.wait_for(lock, timeout,
                                 [this] { return _finished || (!_running && _stop_requested); });
}

}  // namespace tandrel::ble
