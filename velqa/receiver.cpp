/*
 * Turns the peer's byte stream into at most one reported record per call. Bytes collect in
 * _rx_buf, _decode_packet() cuts out a frame at its zero delimiter, and _dispatch() sorts the
 * packet into control, expected data, duplicate or out of sequence. Accepted data gathers in
 * _payload_buf until a final fragment lets _complete_payload() interpret it by its first byte.
 * Replies are only queued in the paired Sender, so its bytes_to_send() must be called to get them
 * out.
 */
#include "velqa/receiver.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "velqa/cbor_codec.h"
#include "velqa/cbor_item.h"
#include "velqa/errors.h"
#include "velqa/schema.h"

namespace velqa {

using velqa_c::Packet;

namespace {

// The longest frame a peer can send, delimiter excluded: a full packet is 256 bytes framed.
constexpr std::size_t MAX_FRAME_BYTES = MAX_PACKET_OVERHEAD + MAX_PAYLOAD_BYTES - 1;
// Consumed bytes are compacted away once they outweigh what is left.
constexpr std::size_t COMPACT_THRESHOLD = 4096;

}  // namespace

// A null logger is replaced by the disabled one, so _logger can be used without a check.
// Registering with the sender is what lets Sender::resync() reset this half too.
Receiver::Receiver(Sender& sender, tandrel::logging::Logger logger)
    : _sender(&sender), _logger(logger ? std::move(logger) : tandrel::logging::disabled()) {
    _sender->_set_receiver(this);
}

// Either half may be destroyed first: this clears the sender's pointer, and ~Sender() clears
// _sender through _forget_sender(), after which sender() throws.
Receiver::~Receiver() {
    if (_sender) _sender->_set_receiver(nullptr);
}

Sender& Receiver::sender() {
    if (!_sender) throw std::logic_error("Receiver used after its Sender was destroyed");
    return *_sender;
}

void Receiver::set_max_receive_errors(long long value) {
    if (value < 2) throw ValueError("Receiver max errors must be 2 or greater.");
    _max_receive_errors = static_cast<int>(std::min<long long>(value, INT32_MAX));
}

// Cuts one frame without touching any state. For 00 05 11 00 the leading zero is skipped, start is
// 1 and delimiter is 3, so 05 11 00 is decoded and 3 bytes count as consumed. With no delimiter
// only the leading zeros are consumed, possibly none. A frame that fails to decode is still
// consumed, so it cannot block the ones behind it.
std::pair<std::size_t, std::optional<Packet>> Receiver::_decode_packet(
    std::span<const std::uint8_t> buffer) {
    std::size_t start = 0;
    while (start < buffer.size() && buffer[start] == 0) ++start;
    const auto* found = static_cast<const std::uint8_t*>(
        std::memchr(buffer.data() + start, 0, buffer.size() - start));
    if (!found) return {start, std::nullopt};
    const auto delimiter = static_cast<std::size_t>(found - buffer.data());
    // The delimiter stays in the buffer; it is skipped as a leading zero next time.
    try {
        return {delimiter, Packet::decode(buffer.subspan(start, delimiter - start + 1))};
    } catch (const velqa_c::DecodeError&) {
        return {delimiter, std::nullopt};
    }
}

bool Receiver::_has_buffered_frame() const {
    const std::size_t n = _rx_buf.size() - _rx_pos;
    return n > 0 && std::memchr(_rx_buf.data() + _rx_pos, 0, n) != nullptr;
}

// Advances _rx_pos instead of erasing for each frame, and moves bytes only when fewer are left
// than were consumed. With 5000 of 8000 bytes consumed the remaining 3000 move to the front; with
// 5000 of 12000 nothing moves yet.
void Receiver::_drop_consumed(std::size_t count) {
    _rx_pos += count;
    if (_rx_pos == _rx_buf.size()) {
        _rx_buf.clear();
        _rx_pos = 0;
    } else if (_rx_pos > COMPACT_THRESHOLD && _rx_pos > _rx_buf.size() / 2) {
        _rx_buf.erase(_rx_buf.begin(), _rx_buf.begin() + static_cast<std::ptrdiff_t>(_rx_pos));
        _rx_pos = 0;
    }
}

std::optional<Received> Receiver::receive_data(std::span<const std::uint8_t> data) {
    if (_skipping_overlong && !data.empty()) {
        const auto* zero =
            static_cast<const std::uint8_t*>(std::memchr(data.data(), 0, data.size()));
        if (!zero) return std::nullopt;
        // The zero itself is kept: it ends the skipped run and is then passed over as a leading
        // zero.
        data = data.subspan(static_cast<std::size_t>(zero - data.data()));
        _skipping_overlong = false;
    }
    _rx_buf.insert(_rx_buf.end(), data.begin(), data.end());

    for (;;) {
        // Built anew on each pass, because _drop_consumed() may clear or shift the buffer under
        // the span.
        const std::span<const std::uint8_t> pending(_rx_buf.data() + _rx_pos,
                                                    _rx_buf.size() - _rx_pos);
        auto [consumed, packet] = _decode_packet(pending);
        if (consumed == 0) {
            if (packet) throw std::logic_error("Packet decoder used 0 bytes and produced a packet");
            // No delimiter yet. More non-zero bytes than any frame holds can never become a
            // valid packet: drop them now rather than buffer a babbling peer without bound.
            if (pending.size() > MAX_FRAME_BYTES) {
                _logger->warn("RECV: invalid packet in {} bytes", pending.size());
                _rx_buf.clear();
                _rx_pos = 0;
                _skipping_overlong = true;
            }
            return std::nullopt;
        }
        _drop_consumed(consumed);
        if (packet) {
            // Returns even if more frames are buffered and even if the packet yields no record, so
            // an empty result does not mean the buffer is empty.
            if (packet->is_valid()) return _dispatch(*packet);
            _logger->warn("RECV: invalid packet in {} bytes", consumed);
            // The NAK names the sequence number still wanted, not the one in the damaged packet.
            // This path leaves _error_counter alone and goes on to the next frame.
            if (packet->valid_length) {
                _logger->info("RECV: NAK invalid packet");
                sender()._send_ack_or_nak(NAK_TAG, _expected_seq_num);
            }
        }
        // After a bad frame its delimiter is still buffered, so another pass consumes that one
        // zero before the buffer counts as empty here.
        if (_rx_pos == _rx_buf.size()) return std::nullopt;
    }
}

std::optional<Received> Receiver::_dispatch(const Packet& packet) {
    if (packet.seq_num == CONTROL_PACKET_SEQ_NUM) return _dispatch_control(packet);

    if (packet.seq_num == _expected_seq_num) {
        if (packet.data_length == ABORT_TAG && packet.payload.size() == 1 &&
            packet.payload[0] == ABORT_TAG) {
            _logger->info("RECV: abort request");
            _payload_buf.clear();
            // Wraps from 255 to 1, since 0 marks control packets.
            _expected_seq_num = _expected_seq_num >= 255 ? 1 : _expected_seq_num + 1;
            sender()._send_ack_or_nak(ACK_TAG, packet.seq_num);
            return PayloadABORT{};
        }
        _logger->debug("RECV: valid packet of {} bytes", packet.payload.size());
        return _handle_payload_packet(packet);
    }
    // The peer repeats a packet when our ACK did not reach it. Answering again lets it move on,
    // and returning here keeps the data from being appended twice. The CRC must match as well, so
    // a different packet that reuses the number is treated as an error.
    if (packet.seq_num == _last_seq_num && packet.crc16 == _last_crc16) {
        _logger->info("RECV: duplicate packet with seq_num {}, resending ACK", packet.seq_num);
        sender()._send_ack_or_nak(ACK_TAG, packet.seq_num);
        return std::nullopt;
    }
    _logger->warn("RECV: unexpected packet with seq_num {} expected seq_num {}", packet.seq_num,
                  _expected_seq_num);
    _handle_receive_error();
    return std::nullopt;
}

std::optional<Received> Receiver::_dispatch_control(const Packet& packet) {
    const auto& p = packet.payload;
    if (packet.data_length == 0) {
        _logger->info("RECV: resync request");
        // Both halves are reset before the ACK for 0 is queued. Clearing _rx_buf also discards
        // whatever arrived behind the resync packet.
        sender().handle_resync();
        _do_resynchronise();
        sender()._send_ack_or_nak(ACK_TAG, 0);
        return PayloadResync{};
    }
    if (p.size() == 2 && p[0] == ACK_TAG) {
        PayloadACK ack{p[1]};
        sender().handle_ack(ack.seq_num);
        return ack;
    }
    if (p.size() == 2 && p[0] == NAK_TAG) {
        PayloadNAK nak{p[1]};
        sender().handle_nak(nak.seq_num);
        return nak;
    }
    if (p.size() == 5 && (p[0] == PAYLOAD_SIZE_TAG || p[0] == PAYLOAD_SIZE_ACK_TAG)) {
        // The limit travels most significant byte first: 00 08 00 00 gives 8 << 16 = 524288.
        const std::uint32_t max = (std::uint32_t{p[1]} << 24) | (std::uint32_t{p[2]} << 16) |
                                  (std::uint32_t{p[3]} << 8) | std::uint32_t{p[4]};
        sender().handle_payload_size(p[0], max);
        // Only a request is answered; replying to the ACK form as well would keep the exchange
        // going forever.
        if (p[0] == PAYLOAD_SIZE_TAG) {
            sender()._send_payload_size(PAYLOAD_SIZE_ACK_TAG);
            return PayloadPayloadSize{max};
        }
        return PayloadPayloadSizeACK{max};
    }
    return std::nullopt;
}

std::optional<Received> Receiver::_handle_payload_packet(const Packet& packet) {
    // A peer that ignores the maximum we announced would grow the buffer without bound. A
    // resynchronisation drops the partial payload here and makes the peer's sender drop the rest.
    const std::uint32_t limit = sender().max_payload();
    // Checked before the ACK and before appending, so a refused packet is never acknowledged. The
    // tag byte counts towards the limit, and a payload of exactly limit bytes is accepted.
    if (_payload_buf.size() + packet.payload.size() > limit) {
        _logger->warn("RECV: payload exceeds the maximum of {} bytes, dropped", limit);
        sender().resync();
        return std::nullopt;
    }
    // The ACK says the packet arrived, whatever its payload turns out to be.
    sender()._send_ack_or_nak(ACK_TAG, packet.seq_num);
    _last_seq_num = packet.seq_num;
    _last_crc16 = packet.crc16;
    _expected_seq_num = _expected_seq_num >= 255 ? 1 : _expected_seq_num + 1;
    _payload_buf.insert(_payload_buf.end(), packet.payload.begin(), packet.payload.end());
    // A data_length above MAX_PAYLOAD_BYTES is a marker for "more follows" rather than a size; a
    // final fragment carries its real length.
    if (packet.data_length > MAX_PAYLOAD_BYTES) return std::nullopt;
    return _complete_payload();
}

std::optional<Received> Receiver::_complete_payload() {
    std::vector<std::uint8_t> payload;
    // The swap leaves _payload_buf empty for the next payload on each way out of this method.
    payload.swap(_payload_buf);
    _logger->info("RECV: complete payload of {} bytes", payload.size());
    if (payload.empty()) return PayloadRawData{std::move(payload)};

    const std::span<const std::uint8_t> body(payload.data() + 1, payload.size() - 1);
    if (payload[0] == CBOR_TAG) {
        // Decoded once; the schema and the application see the very same item.
        std::optional<cbor::Item> item;
        try {
            item = cbor::decode_item(body);
        } catch (const cbor::DecodeError& e) {
            _logger->warn("RECV: CBOR failed validation not valid CBOR: {}", e.what());
        }
        // Schema validation and conversion are tried separately: an item that breaks the schema is
        // still delivered as PayloadCBOR with valid false. Only a failed decode or conversion
        // falls back to the raw payload, tag byte included.
        bool valid = false;
        std::optional<QCborValue> decoded;
        if (item) {
            try {
                schema().validate(*item);
                valid = true;
            } catch (const ValidationError& e) {
                _logger->warn("RECV: CBOR failed validation {}", e.what());
            }
            try {
                decoded = to_qcbor(*item);
            } catch (const std::exception&) {
                decoded.reset();
            }
        }
        if (!decoded) {
            _logger->warn("RECV: CBOR decoding failure, returning raw payload");
            return PayloadRawData{std::move(payload)};
        }
        return PayloadCBOR{std::move(*decoded), valid};
    }
    if (payload[0] == BINARY_TAG) return PayloadBinary{{body.begin(), body.end()}};
    return PayloadRawData{std::move(payload)};
}

// Asks for the expected packet again and resynchronises once the limit is passed: with a limit of
// 10, on the 11th error. The count is cleared only by _do_resynchronise(), not by good packets in
// between. Sender::resync() also discards the NAK just queued.
void Receiver::_handle_receive_error() {
    sender()._send_ack_or_nak(NAK_TAG, _expected_seq_num);
    ++_error_counter;
    if (_error_counter > _max_receive_errors) sender().resync();
}

// Reached from a peer's resync request and from Sender::resync(). Setting _last_seq_num to 0 means
// no data packet can pass for a duplicate until one has been accepted, because packets numbered 0
// go to _dispatch_control().
void Receiver::_do_resynchronise() {
    _rx_buf.clear();
    _rx_pos = 0;
    _skipping_overlong = false;
    _payload_buf.clear();
    _error_counter = 0;
    _last_seq_num = 0;
    _last_crc16 = 0;
    _expected_seq_num = 1;
}

}  // namespace velqa
