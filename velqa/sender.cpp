/*
 * Produces the outgoing packets of an endpoint and tracks their acknowledgement. The send methods
 * store one payload, and each bytes_to_send() call yields at most one packet, cutting the next
 * fragment when nothing more urgent is waiting. The encoded packet stays in _inflight until the
 * paired Receiver passes its ACK to handle_ack(); a NAK or timeout clears _waiting_ack so that the
 * same bytes go out again. Nothing here performs I/O or runs a timer: the caller transmits the
 * bytes and reports timeouts through handle_timeout().
 */
#include "velqa/sender.h"

#include <stdexcept>

#include "velqa/cbor_codec.h"
#include "velqa/errors.h"
#include "velqa/receiver.h"
#include "velqa/velqa_c/packet.h"

namespace velqa {

using velqa_c::Packet;

const char* _tag_str(long long tag) {
    switch (tag) {
        case ACK_TAG:
            return "ACK";
        case NAK_TAG:
            return "NAK";
        case ABORT_TAG:
            return "ABORT";
        case CBOR_TAG:
            return "CBOR";
        case PAYLOAD_SIZE_TAG:
            return "PAYLOAD SIZE";
        case PAYLOAD_SIZE_ACK_TAG:
            return "PAYLOAD SIZE ACK";
        default:
            return "UNK";
    }
}

// Encoded once and shared. A control packet with data_length 0 is what the peer's Receiver takes
// as a resync request.
const std::vector<std::uint8_t>& Sender::RESYNC_PACKET() {
    static const std::vector<std::uint8_t> encoded = Packet(CONTROL_PACKET_SEQ_NUM, 0, {}).encode();
    return encoded;
}

Sender::Sender(tandrel::logging::Logger logger)
    : _logger(logger ? std::move(logger) : tandrel::logging::disabled()) {
    _reset_encode_state();
}

Sender::~Sender() {
    if (_receiver) _receiver->_forget_sender();
}

void Sender::set_max_nak(long long value) {
    if (value <= 1) throw ValueError("Must support at least 1 NAK before resync");
    _max_nak = static_cast<int>(std::min<long long>(value, INT32_MAX));
}

void Sender::set_max_payload(long long bytes) {
    if (bytes < 1 || bytes > UINT32_MAX)
        throw ValueError("Max payload must be 1 to 4294967295 bytes");
    _max_payload = static_cast<std::uint32_t>(bytes);
}

// Stays true only while something waits to be resent: bytes_to_send() sets _waiting_ack as it
// hands the packet out, and a matching ACK zeroes the NAK count.
bool Sender::last_packet_nak() const {
    return !_waiting_ack && (_inflight || _resync) && _consecutive_nak != 0;
}

// A queued ACK or NAK alone does not count as pending data.
bool Sender::has_data_pending() const {
    return _packager || _inflight || _resync || _abort_requested || _waiting_size_ack;
}

// Drops the queued payload and the packet in flight. _seq_num, _resync and any queued ACK or NAK
// are left for the caller to deal with.
void Sender::_reset_encode_state() {
    _logger->info("SEND: Encode state reset");
    _packager = false;
    _payload.clear();
    _inflight.reset();
    _encoded = 0;
    _waiting_ack = false;
    _waiting_size_ack = false;
    _abort_requested = false;
}

// Starts a resynchronisation by resetting the receiving half and queuing the resync packet; the
// sending half is fully reset only when handle_resync() runs. Clearing _waiting_ack lets the
// packet go out at once even if a data packet was still unacknowledged. The rest of the current
// payload and any queued reply are given up.
void Sender::resync() {
    _logger->info("SEND: attempting resync");
    if (!_receiver) throw std::logic_error("Sender::resync needs a paired Receiver");
    _packager = false;
    _receiver->_do_resynchronise();
    _resync = RESYNC_PACKET();
    _waiting_ack = false;
    _waiting_size_ack = false;
    _ack_or_nak.reset();
}

void Sender::payload_size_request() {
    _logger->info("SEND: attempting Payload Size exchange");
    _waiting_size_ack = true;
    _send_payload_size(PAYLOAD_SIZE_TAG);
}

void Sender::abort() {
    _logger->info("SEND: abort");
    _abort_requested = true;
}

std::optional<std::vector<std::uint8_t>> Sender::bytes_to_send() {
    // The order of these checks is the priority: resync, then replies, then abort, then a resend,
    // then new data. _resync is returned but kept, so it can be sent again until it is
    // acknowledged.
    if (_resync && !_waiting_ack) {
        _logger->info("SEND: bytes to send are resync packet of {} bytes", _resync->size());
        _waiting_ack = true;
        return _resync;
    }
    if (_ack_or_nak) {
        _logger->info("SEND: bytes to send are ACK or NAK of {} bytes", _ack_or_nak->size());
        auto out = std::move(_ack_or_nak);
        // Moving from an optional leaves it engaged, so without this reset the next call would
        // return an empty packet.
        _ack_or_nak.reset();
        return out;
    }
    if (_abort_requested) {
        // The abort replaces any packet in flight and ends the fragmenting of the current payload.
        // Clearing _waiting_ack keeps the replaced packet from holding it back at the check below.
        _packager = false;
        _inflight = Packet(static_cast<std::uint8_t>(_seq_num), ABORT_TAG, {ABORT_TAG}).encode();
        _waiting_ack = false;
        _abort_requested = false;
    }
    if (is_waiting_for_ack()) return std::nullopt;
    if (_inflight) {
        _waiting_ack = true;
        return _inflight;
    }
    if (_packager) {
        _inflight = _next_packet();
        _waiting_ack = true;
        return _inflight;
    }
    return std::nullopt;
}

// Needs _encoded to be below the payload size, which _packager being true implies. A payload of
// MAX_PAYLOAD_BYTES + 10 bytes becomes a full fragment marked FIRST_FRAGMENT_LENGTH and a final
// one with data_length 10. One of exactly MAX_PAYLOAD_BYTES goes out as a single final packet.
// _seq_num is not advanced here but in handle_ack(), so a resend keeps its number.
std::vector<std::uint8_t> Sender::_next_packet() {
    const std::size_t remaining = _payload.size() - _encoded;
    std::size_t count;
    std::uint8_t data_length;
    if (remaining > MAX_PAYLOAD_BYTES) {
        count = MAX_PAYLOAD_BYTES;
        data_length = _encoded == 0 ? FIRST_FRAGMENT_LENGTH : NEXT_FRAGMENT_LENGTH;
    } else {
        count = remaining;
        data_length = static_cast<std::uint8_t>(count);
    }
    const auto begin = _payload.begin() + static_cast<std::ptrdiff_t>(_encoded);
    Packet packet(static_cast<std::uint8_t>(_seq_num), data_length,
                  std::vector<std::uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(count)));
    _encoded += count;
    auto encoded = packet.encode();
    _logger->info("SEND: Encoded {} bytes of payload into {} byte packet", count, encoded.size());
    if (_encoded >= _payload.size()) {
        // Dropped before the last packet goes out, so the next payload can be queued meanwhile.
        _packager = false;
        _payload.clear();
        _payload.shrink_to_fit();
    }
    return encoded;
}

// Keeps its own copy of the bytes. A false result leaves the payload in progress untouched; an
// empty payload returns true but queues nothing.
bool Sender::send_raw_payload(std::span<const std::uint8_t> payload) {
    if (_packager) {
        _logger->error("SEND: Unable to encode new payload while payload encoding in progress");
        return false;
    }
    _payload.assign(payload.begin(), payload.end());
    _encoded = 0;
    _packager = !_payload.empty();
    return true;
}

bool Sender::send_binary(std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> payload;
    payload.reserve(data.size() + 1);
    payload.push_back(BINARY_TAG);
    payload.insert(payload.end(), data.begin(), data.end());
    return send_raw_payload(payload);
}

bool Sender::send_cbor(const QCborValue& obj) {
    const std::vector<std::uint8_t> encoded = encode_cbor(obj);
    // Throws before anything is queued, so an object the schema rejects does not disturb the
    // sending state.
    validate_cbor(encoded);
    std::vector<std::uint8_t> payload;
    payload.reserve(encoded.size() + 1);
    payload.push_back(CBOR_TAG);
    payload.insert(payload.end(), encoded.begin(), encoded.end());
    return send_raw_payload(payload);
}

void Sender::validate_cbor(std::span<const std::uint8_t> encoded) {
    // The qualifier is needed: without it this member would call itself.
    velqa::validate_cbor(encoded);
}

// Only fills the single reply slot, replacing a reply not yet fetched. The range checks come
// before the casts to a byte, as 256 would otherwise turn into 0, the number that acknowledges a
// resync.
void Sender::_send_ack_or_nak(long long tag, long long seq_num) {
    if (seq_num < 0 || seq_num > 255) throw ValueError("Invalid seq_num for ACK");
    if (tag < 0 || tag > 255) throw ValueError("Invalid tag");
    _logger->info("SEND: prepare {} for seq_num {}", _tag_str(tag), seq_num);
    const Packet packet(CONTROL_PACKET_SEQ_NUM, 2,
                        {static_cast<std::uint8_t>(tag), static_cast<std::uint8_t>(seq_num)});
    _ack_or_nak = packet.encode();
}

// Builds both the request and its ACK, which differ only in the tag. The limit goes out most
// significant byte first, as _dispatch_control() reads it: 524288 becomes 00 08 00 00. It uses the
// same slot as ACK and NAK replies.
void Sender::_send_payload_size(long long tag) {
    if (tag < 0 || tag > 255) throw ValueError("Invalid tag");
    _logger->info("SEND: prepare {} packet", _tag_str(tag));
    const std::uint32_t m = _max_payload;
    const Packet packet(CONTROL_PACKET_SEQ_NUM, 5,
                        {static_cast<std::uint8_t>(tag), static_cast<std::uint8_t>(m >> 24),
                         static_cast<std::uint8_t>(m >> 16), static_cast<std::uint8_t>(m >> 8),
                         static_cast<std::uint8_t>(m)});
    _ack_or_nak = packet.encode();
}

// Repeats whatever is outstanding, a resync before a size request. In the last case _inflight is
// kept, so releasing _waiting_ack is enough for bytes_to_send() to return it again.
void Sender::handle_timeout() {
    _logger->info("SEND: timeout waiting ACK");
    if (_resync || _waiting_size_ack || _inflight) ++_resent_packets;
    if (_resync) {
        resync();
    } else if (_waiting_size_ack) {
        _send_payload_size(PAYLOAD_SIZE_TAG);
    } else {
        _waiting_ack = false;
    }
}

// Serves both a peer's resync request and the ACK of our own. Numbering restarts at 1 to match the
// _expected_seq_num that the receiving half resets to.
void Sender::handle_resync() {
    _logger->info("SEND: handle resync packet");
    _reset_encode_state();
    _seq_num = 1;
    _resync.reset();
}

void Sender::handle_ack(int seq_num) {
    _logger->info("SEND: ACK for seq_num {} current seq_num: {}", seq_num, _seq_num);
    // Data packets are never acknowledged with 0, so this can only answer a resync; without one
    // pending it is ignored.
    if (seq_num == 0) {
        if (_resync) {
            handle_resync();
            _consecutive_nak = 0;
            _logger->info("SEND: resync success");
        }
        return;
    }
    // A late or repeated ACK for another number must not release the current packet or advance the
    // sequence.
    if (seq_num == _seq_num && _inflight && _waiting_ack) {
        _seq_num = _next_seq_num(_seq_num);
        _inflight.reset();
        _waiting_ack = false;
        _consecutive_nak = 0;
    }
}

// Each NAK counts, even one for another number, but only a matching one triggers a resend. With
// _max_nak at 3, the fourth NAK without a matching ACK in between starts a resync instead.
void Sender::handle_nak(int seq_num) {
    _logger->info("SEND: NAK for seq_num {} current seq_num: {}", seq_num, _seq_num);
    ++_consecutive_nak;
    if (_consecutive_nak > _max_nak) {
        resync();
        ++_resent_packets;
    } else if (seq_num == _seq_num) {
        _waiting_ack = false;
        ++_resent_packets;
    }
}

void Sender::handle_payload_size(std::uint8_t tag, std::uint32_t max_payload) {
    // Both tags carry the peer's limit, but only the ACK form ends our own wait; a request from
    // the peer does not.
    if (tag == PAYLOAD_SIZE_ACK_TAG) _waiting_size_ack = false;
    _remote_max_payload = max_payload;
}

}  // namespace velqa
