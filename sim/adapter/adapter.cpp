/*
 * Simulates the adapter's end of an image update, with faults that can be switched on to test the
 * tool. Incoming bytes are cut into frames by receive(), counted and perhaps damaged in
 * handle_frame(), then fed to the receiver, from which run() takes whole payloads. A valid command
 * sets the expected size and digest and opens the receiving phase; data payloads then fill _image
 * until that size is reached, and the digest decides what is stored and answered. Packet counts
 * travel from handle_frame() to on_image_data() through the _payload_packets queue.
 */
#include "sim/adapter/adapter.h"

#include <filesystem>
#include <regex>

#include <QCborArray>
#include <QCborMap>

#include <fmt/format.h>

#include "common/qt_hash.h"
#include "velqa_async/errors.h"

namespace fs = std::filesystem;

namespace tandrel::sim {
namespace {

constexpr double ADAPTER_ACK_TIMEOUT = 1.0;
// The adapter waits for the tool as long as it is plugged in.
constexpr double FOREVER = 1e9;
// Longest frame kept while waiting for its delimiter: a whole packet, COBS-encoded, with room to
// spare. A line that never sends a zero byte must not grow memory without end.
constexpr std::size_t MAX_FRAME = 2 * (velqa::MAX_PAYLOAD_BYTES + velqa::MAX_PACKET_OVERHEAD) + 16;
// The answer the adapter gives with --non-cbor-answer: neither CBOR nor binary.
const std::vector<std::uint8_t> RAW_ANSWER{0x01, 'O', 'K'};

// QStringLiteral trips g++ 12 inside coroutines.
QString text(const char* latin1) {
    return QString::fromLatin1(latin1);
}

// {"s": status, "n": bytes, "m": message}, members present when given. (Initializer lists trip
// g++ 12 inside coroutines.)
QCborMap status_reply(const char* status, const char* message = nullptr,
                      std::optional<std::size_t> bytes = std::nullopt) {
    QCborMap map;
    map.insert(text("s"), text(status));
    if (bytes) map.insert(text("n"), static_cast<qint64>(*bytes));
    if (message) map.insert(text("m"), text(message));
    return map;
}

// Gives nothing for a frame that cannot be decoded. A packet that is returned may still be
// damaged, so callers ask is_valid() as well.
std::optional<velqa_c::Packet> decode(std::span<const std::uint8_t> frame) {
    // Leading zero bytes are bare delimiters and not part of the packet.
    std::size_t start = 0;
    while (start < frame.size() && frame[start] == 0) ++start;
    if (frame.size() - start < 2) return std::nullopt;
    try {
        return velqa_c::Packet::decode(frame.subspan(start));
    } catch (const velqa_c::DecodeError&) {
        return std::nullopt;
    }
}

}  // namespace

// The sender's output goes through send() rather than straight to _write, so that silence and a
// dropped ACK can be simulated there.
Adapter::Adapter(asio::io_context& io, AdapterConfig config, WriteFn write,
                 std::function<void()> unplug)
    : _config(std::move(config)),
      _write(std::move(write)),
      _unplug(std::move(unplug)),
      _sender(io.get_executor(), [this](std::span<const std::uint8_t> bytes) { send(bytes); }),
      _receiver(_sender),
      _random(_config.seed) {
    _sender.set_max_payload(_config.max_payload);
    _sender.set_ack_timeout(ADAPTER_ACK_TIMEOUT);
    _receiver.set_response_timeout(FOREVER);
    if (_config.events) _events.open(*_config.events, std::ios::app);
}

void Adapter::event(const std::string& text) {
    if (_events.is_open()) {
        _events << text << '\n';
        // Flushed line by line so that a program watching the log sees each event as it happens.
        _events.flush();
    }
}

void Adapter::receive(std::span<const std::uint8_t> bytes) {
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    // Starts at 1 because XOR with 0 would leave the byte unchanged.
    std::uniform_int_distribution<int> flip(1, 255);
    for (std::uint8_t b : bytes) {
        // Only bytes that arrive during an image transfer are damaged, so the command itself gets
        // through. A rate of 0.01 hits about one byte in a hundred. A hit can also create or
        // destroy a zero byte and so move a frame boundary.
        if (_receiving && _config.corrupt_rate > 0 && chance(_random) < _config.corrupt_rate) {
            b ^= static_cast<std::uint8_t>(flip(_random));
        }
        // The delimiter is exempt, so a frame that has just reached the limit can still be closed.
        if (b != 0 && _frame.size() >= MAX_FRAME) {
            // Too long for any packet: drop it and take up again at the next delimiter.
            if (!_oversized) event(fmt::format("frame over {} bytes dropped", MAX_FRAME));
            // Stays set until the next zero byte, so the rest of the long frame is thrown away too
            // and only one event is logged for it.
            _oversized = true;
            _frame.clear();
            continue;
        }
        _frame.push_back(b);
        if (b == 0) {
            if (_oversized) {
                _oversized = false;
                _frame.clear();
                continue;
            }
            std::vector<std::uint8_t> frame;
            // Leaves _frame empty before the frame is handled, so the next byte starts a new one.
            frame.swap(_frame);
            handle_frame(std::move(frame));
        }
    }
}

// Frames go to the endpoint one at a time, so the packet counts below match what it accepts.
void Adapter::handle_frame(std::vector<std::uint8_t> frame) {
    const auto packet = decode(frame);
    // True only for a valid, non-empty packet that is next in sequence during a transfer. A repeat
    // carries a seq_num that is no longer expected, so it is not counted twice; seq_num 0 is left
    // out because ACKs use it.
    const bool fresh = _receiving && !_dropped && packet && packet->is_valid() &&
                       packet->seq_num != 0 && packet->data_length != velqa::ABORT_TAG &&
                       packet->seq_num == _receiver.expected_seq_num() && !packet->payload.empty();
    if (packet && packet->is_valid() && packet->seq_num != 0 &&
        packet->data_length == velqa::ABORT_TAG) {
        // Logged whether or not the endpoint takes it: one that crossed the ACK of the packet it
        // replaces arrives with an old seq_num.
        event(fmt::format("abort packet {} from the tool", packet->seq_num));
    }
    if (fresh) {
        const std::uint64_t index = _image_packets + 1;
        // The first packet of a payload starts with one byte that is not image data: 100 payload
        // bytes there add 99 to the image, while in a later packet they add 100.
        const std::uint64_t data_bytes = packet->payload.size() - (_packets_in_payload ? 0 : 1);
        // Tested before the packet is counted or fed: with the limit at 1000 and 900 bytes
        // counted, a packet bringing 100 more triggers the unplug and does not reach the receiver.
        if (_config.unplug_at && _image_bytes + data_bytes >= *_config.unplug_at) {
            event(fmt::format("unplug at {} image bytes", _image_bytes));
            _unplug();
            return;
        }
        // Happens once per adapter; on_command() does not clear _resync_done, so a second update
        // runs through.
        if (_config.resync_at && !_resync_done && _image_bytes + data_bytes >= *_config.resync_at) {
            _resync_done = true;
            inject_resync(fmt::format("resync at {} image bytes", _image_bytes));
            return;
        }
        // The damaged packet is not counted, so when it is sent again it has the same index. With
        // nak_times at 2, the first two tries are damaged and the third passes.
        if (_config.nak_packet && _naks_sent < _config.nak_times && index == *_config.nak_packet) {
            // Damage one byte so that the frame still has a plausible length: the endpoint
            // answers such a packet with a NAK.
            for (std::size_t at = frame.size() / 2; at + 1 < frame.size(); ++at) {
                const std::uint8_t kept = frame[at];
                // A zero byte would end the frame early. 0x55 XOR 0x55 is zero, so that one value
                // becomes 0xAA instead.
                frame[at] = kept == 0x55 ? 0xAA : kept ^ 0x55;
                const auto damaged = decode(frame);
                // Keeps the first change that leaves the length valid but the packet not; any
                // other change is undone before the next byte is tried.
                if (damaged && !damaged->is_valid() && damaged->valid_length) break;
                frame[at] = kept;
            }
            ++_naks_sent;
            event(fmt::format("damaged image packet {}", index));
            _receiver.feed(frame);
            return;
        }
        _image_packets = index;
        _image_bytes += data_bytes;
        ++_packets_in_payload;
        // A data_length within the payload limit is taken to mark the last packet of a payload. A
        // payload of three packets queues a 3 here, and the count starts again.
        if (packet->data_length <= velqa::MAX_PAYLOAD_BYTES) {
            _payload_packets.push_back(_packets_in_payload);
            _packets_in_payload = 0;
        }
        if (_config.drop_ack && !_drop_ack_done && index == *_config.drop_ack) {
            // Must be noted before the feed below, during which the ACK may already pass through
            // send().
            _drop_ack_done = true;
            _drop_ack_seq = packet->seq_num;
        }
    }
    _receiver.feed(frame);
}

void Adapter::send(std::span<const std::uint8_t> bytes) {
    if (_config.silent) return;
    if (_drop_ack_seq) {
        const auto packet = decode(bytes);
        // An ACK is a packet with seq_num 0 and two payload bytes, the tag and the number it
        // acknowledges.
        if (packet && packet->seq_num == 0 && packet->payload.size() == 2 &&
            packet->payload[0] == velqa::ACK_TAG && packet->payload[1] == *_drop_ack_seq) {
            event(fmt::format("dropped the ACK of image packet {}", *_config.drop_ack));
            // Forgotten after one match, so the ACK for a repeated packet goes out.
            _drop_ack_seq.reset();
            return;
        }
    }
    _write(bytes);
}

void Adapter::inject_resync(const std::string& why) {
    event(why);
    // Written directly, past the filters in send(); the receiver and sender on this side are then
    // resynchronised too.
    _write(velqa::Sender::RESYNC_PACKET());
    _receiver._do_resynchronise();
    _sender.handle_resync();
    // Stops handle_frame() from counting what the tool still sends, until the tool resyncs, aborts
    // or starts a new update.
    _dropped = true;
    _receiving = false;
    _packets_in_payload = 0;
    _payload_packets.clear();
}

asio::awaitable<void> Adapter::answer(const QCborMap& map) {
    if (_config.non_cbor_answer) {
        _sender.send_raw_payload(RAW_ANSWER);
    } else {
        _sender.send_cbor(map);
    }
    try {
        // Waits for the tool's acknowledgement. A missing one is only logged, so run() carries on
        // with the next payload.
        co_await _sender.process();
    } catch (const velqa::TimeoutError& e) {
        event(std::string("answer not acknowledged: ") + e.what());
    } catch (const velqa::NAKError& e) {
        event(std::string("answer not acknowledged: ") + e.what());
    } catch (const velqa::ResyncError& e) {
        event(std::string("answer not acknowledged: ") + e.what());
    }
}

asio::awaitable<void> Adapter::on_command(const QCborMap& command) {
    // "h" is a byte string that itself holds CBOR, so it is decoded a second time; the result must
    // be an array of three, with the size first and the SHA-256 digest second.
    const QCborArray header =
        QCborValue::fromCbor(command.value(text("h")).toByteArray()).toArray();
    // The default of -1 makes a missing or non-integer size fail the check below.
    const qint64 size = header.at(0).toInteger(-1);
    const QByteArray digest = header.at(1).toByteArray();
    if (header.size() != 3 || size < 0 || digest.size() != 32 ||
        command.value(text("bu")).toInteger() != 4) {
        event("bad update command");
        co_await answer(status_reply("error", "bad update command"));
        co_return;
    }
    // All state is set before the answer is awaited, because image packets may be handled while
    // this coroutine is suspended.
    _expected_size = static_cast<std::uint64_t>(size);
    _expected_digest = digest;
    _image.clear();
    _receiving = true;
    _dropped = false;
    _image_packets = 0;
    _image_bytes = 0;
    _image_payloads = 0;
    _packets_in_payload = 0;
    _payload_packets.clear();
    event(fmt::format("command size={} sha256={}", size, digest.toHex().toStdString()));
    co_await answer(status_reply("ok"));
}

asio::awaitable<void> Adapter::on_image_data(const std::vector<std::uint8_t>& data) {
    // Stays 0 in the log when no count was queued for this payload.
    std::uint64_t packets = 0;
    if (!_payload_packets.empty()) {
        packets = _payload_packets.front();
        _payload_packets.pop_front();
    }
    // The added 1 is the leading byte that handle_frame() also leaves out of the image bytes.
    event(fmt::format("payload {} bytes in {} packets", data.size() + 1, packets));
    _image.insert(_image.end(), data.begin(), data.end());
    // With a value of 2 the resync follows the second payload of an update; the counter moves only
    // while this option is set.
    if (_config.resync_after_payload && ++_image_payloads == *_config.resync_after_payload) {
        co_await _sender.process();  // the payload's last ACK first: the tool is between payloads
        inject_resync(fmt::format("resync after image payload {}", _image_payloads));
        co_return;
    }
    if (_image.size() < _expected_size) co_return;

    // Closes the transfer: further data is ignored until a new command.
    _receiving = false;
    // The size is compared again because the last payload may carry the image past the expected
    // size.
    const bool good = _image.size() == _expected_size && sha256(_image) == _expected_digest;
    event(fmt::format("image {} bytes sha256 {}", _image.size(), good ? "ok" : "mismatch"));
    // An image that does not match its digest is never kept, as a real adapter would not flash
    // it; --reject-image refuses even a good one.
    if (good && !_config.reject_image) store_image();
    if (_config.no_final_answer) co_return;
    if (_config.resync_final) {
        // The last packet's ACK goes first, so the tool is waiting for the answer, not for it.
        co_await _sender.process();
        inject_resync("resync instead of the final answer");
        co_return;
    }
    // A mismatch is reported ahead of a configured rejection; each reply carries the number of
    // bytes received.
    const QCborMap reply = !good ? status_reply("error", "SHA-256 mismatch", _image.size())
                           : _config.reject_image
                               ? status_reply("error", "image rejected", _image.size())
                               : status_reply("ok", nullptr, _image.size());
    co_await answer(reply);
}

void Adapter::store_image() {
    if (!_config.store) return;
    std::error_code ec;
    fs::create_directories(*_config.store, ec);
    static const std::regex NUMBERED(R"(ble-(\d{1,9})\.bin)");
    // Numbering continues after the highest file already there: with ble-0007.bin present the next
    // is ble-0008.bin. At most nine digits are matched, so the number fits an unsigned int.
    if (_stored == 0) {
        for (const auto& entry : fs::directory_iterator(*_config.store, ec)) {
            std::smatch m;
            const std::string name = entry.path().filename().string();
            if (std::regex_match(name, m, NUMBERED))
                _stored = std::max(_stored, static_cast<unsigned>(std::stoul(m[1].str())));
        }
    }
    const fs::path path = *_config.store / fmt::format("ble-{:04}.bin", ++_stored);
    // Uses the number raised on the line above, so the order of the two matters. The leading dot
    // keeps the name from matching NUMBERED.
    const fs::path tmp = *_config.store / fmt::format(".ble-{:04}.bin.tmp", _stored);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(_image.data()),
                  static_cast<std::streamsize>(_image.size()));
        // Also catches a failed open or write, since the stream keeps its error state.
        if (!out.flush()) {
            event("cannot store the image in " + tmp.string());
            return;
        }
    }
    fs::rename(tmp, path, ec);  // a waiting test never sees half a file
    event(ec ? "cannot store the image: " + ec.message() : "stored " + path.string());
}

asio::awaitable<void> Adapter::run() {
    for (;;) {
        std::optional<velqa::Payload> payload;
        // A time-out, NAK or resync error leaves payload empty, and the loop simply waits again.
        try {
            payload = co_await _receiver.get_next_payload();
        } catch (const velqa::TimeoutError&) {
        } catch (const velqa::NAKError&) {
        } catch (const velqa::ResyncError&) {
        }
        if (!payload || _config.silent) continue;
        if (std::holds_alternative<velqa::PayloadResync>(*payload) ||
            std::holds_alternative<velqa::PayloadABORT>(*payload)) {
            event(std::holds_alternative<velqa::PayloadResync>(*payload) ? "resync by the tool"
                                                                         : "abort by the tool");
            // Ends the transfer from the tool's side, so data is ignored until a new command;
            // clearing _dropped also ends the state left by an injected resync.
            _receiving = false;
            _dropped = false;
            _packets_in_payload = 0;
            _payload_packets.clear();
        } else if (const auto* cbor = std::get_if<velqa::PayloadCBOR>(&*payload)) {
            // toMap() gives an empty map for any other CBOR value, which is then logged as an
            // unknown command.
            const QCborMap map = cbor->decoded.toMap();
            if (map.contains(text("bu")) && map.contains(text("h"))) {
                co_await on_command(map);
            } else {
                event("unknown command " + cbor->decoded.toDiagnosticNotation().toStdString());
            }
        } else if (const auto* binary = std::get_if<velqa::PayloadBinary>(&*payload)) {
            if (_receiving) {
                co_await on_image_data(binary->data);
            } else {
                event(fmt::format("{} data bytes outside an update ignored", binary->data.size()));
            }
        } else {
            event("ignored " + velqa::to_string(*payload));
        }
    }
}

}  // namespace tandrel::sim
