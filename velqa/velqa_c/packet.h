#pragma once
// One VELQA packet and its wire frame: seq_num, data_length, payload and a CRC16-CCITT
// (most significant byte first), COBS-encoded and closed by a single zero byte.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace velqa_c {

inline constexpr std::size_t MAX_PAYLOAD_BYTES = 250;

// No packet can be formed from the frame (no delimiter, broken COBS, too short).
class DecodeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Packet {
  public:
    // data_length is stored as passed; it need not match the payload size.
    Packet(std::uint8_t seq_num, std::uint8_t data_length, std::vector<std::uint8_t> payload);

    // The framed packet, delimiter included.
    std::vector<std::uint8_t> encode() const;
    // Same, appended to `out`.
    void encode_into(std::vector<std::uint8_t>& out) const;

    // `frame` runs from the frame's first non-zero byte up to and including its zero delimiter.
    // Throws DecodeError when no fields can be recovered; a frame with fields that fail their
    // checks gives a packet whose is_valid() is false.
    static Packet decode(std::span<const std::uint8_t> frame);

    // CRC and length agree with the fields.
    bool is_valid() const;

    std::uint8_t seq_num;
    std::uint8_t data_length;
    std::vector<std::uint8_t> payload;
    // The CRC the frame carried; for a packet built locally, the CRC of its fields.
    std::uint16_t crc16;
    // The payload size is one that data_length allows (a damaged frame of plausible size).
    bool valid_length;

    // CRC16 over seq_num, data_length and payload.
    static std::uint16_t compute_crc(std::uint8_t seq_num, std::uint8_t data_length,
                                     std::span<const std::uint8_t> payload);
    // True when a payload of `size` bytes may carry this data_length: up to 250 is the exact
    // count, 251 and 252 mark a full fragment, 255 the one-byte abort; 253 and 254 are unused.
    static bool length_fits(std::uint8_t data_length, std::size_t size);

  private:
    Packet() = default;
};

}  // namespace velqa_c
