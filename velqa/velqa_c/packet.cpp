/*
 * Builds packets, turns them into wire frames and reads them back. Encoding lays out header,
 * payload and CRC in a raw buffer, stuffs it and adds the delimiter; decoding undoes these steps
 * in reverse. Decoding throws only when the fields cannot be separated, and leaves a wrong CRC or
 * length for is_valid() to report.
 */
#include "velqa/velqa_c/packet.h"

#include "velqa/velqa_c/cobs.h"
#include "velqa/velqa_c/crc16.h"

namespace velqa_c {
namespace {

constexpr std::size_t HEADER_BYTES = 2;
constexpr std::size_t CRC_BYTES = 2;
constexpr std::uint8_t FIRST_FRAGMENT_LENGTH = MAX_PAYLOAD_BYTES + 1;
constexpr std::uint8_t NEXT_FRAGMENT_LENGTH = MAX_PAYLOAD_BYTES + 2;
constexpr std::uint8_t ABORT_LENGTH = 255;

}  // namespace

// Members are initialised in declaration order, so crc16 and valid_length read the payload member
// after the move has filled it.
Packet::Packet(std::uint8_t seq_num_, std::uint8_t data_length_, std::vector<std::uint8_t> payload_)
    : seq_num(seq_num_),
      data_length(data_length_),
      payload(std::move(payload_)),
      crc16(compute_crc(seq_num_, data_length_, payload)),
      valid_length(length_fits(data_length_, payload.size())) {}

std::uint16_t Packet::compute_crc(std::uint8_t seq_num, std::uint8_t data_length,
                                  std::span<const std::uint8_t> payload) {
    const std::uint8_t header[HEADER_BYTES] = {seq_num, data_length};
    // The header's CRC seeds the payload's, which equals one pass over both without joining them
    // in a buffer.
    return crc16_ccitt(payload, crc16_ccitt(header));
}

bool Packet::length_fits(std::uint8_t data_length, std::size_t size) {
    if (data_length <= MAX_PAYLOAD_BYTES) return size == data_length;
    if (data_length == FIRST_FRAGMENT_LENGTH || data_length == NEXT_FRAGMENT_LENGTH) {
        return size == MAX_PAYLOAD_BYTES;
    }
    if (data_length == ABORT_LENGTH) return size == 1;
    return false;
}

bool Packet::is_valid() const {
    return valid_length && crc16 == compute_crc(seq_num, data_length, payload);
}

void Packet::encode_into(std::vector<std::uint8_t>& out) const {
    std::vector<std::uint8_t> raw;
    raw.reserve(HEADER_BYTES + payload.size() + CRC_BYTES);
    raw.push_back(seq_num);
    raw.push_back(data_length);
    raw.insert(raw.end(), payload.begin(), payload.end());
    raw.push_back(static_cast<std::uint8_t>(crc16 >> 8));
    raw.push_back(static_cast<std::uint8_t>(crc16 & 0xFF));
    cobs_encode(raw, out);
    out.push_back(0);
}

std::vector<std::uint8_t> Packet::encode() const {
    std::vector<std::uint8_t> out;
    encode_into(out);
    return out;
}

Packet Packet::decode(std::span<const std::uint8_t> frame) {
    if (frame.empty() || frame.back() != 0) throw DecodeError("frame has no delimiter");
    std::vector<std::uint8_t> raw;
    if (!cobs_decode(frame.first(frame.size() - 1), raw)) throw DecodeError("malformed COBS frame");
    // Four bytes are the minimum, an empty payload included; this also keeps the subtraction below
    // from wrapping.
    if (raw.size() < HEADER_BYTES + CRC_BYTES) throw DecodeError("frame too short for a packet");

    Packet p;
    p.seq_num = raw[0];
    p.data_length = raw[1];
    // Seven raw bytes give a payload end of 5: bytes 2 to 4 are payload, 5 and 6 the CRC.
    const std::size_t payload_end = raw.size() - CRC_BYTES;
    p.payload.assign(raw.begin() + HEADER_BYTES,
                     raw.begin() + static_cast<std::ptrdiff_t>(payload_end));
    p.crc16 = static_cast<std::uint16_t>((raw[payload_end] << 8) | raw[payload_end + 1]);
    p.valid_length = length_fits(p.data_length, p.payload.size());
    return p;
}

}  // namespace velqa_c
