#pragma once
#include <cstdint>

#include "velqa/velqa_c/packet.h"

namespace velqa {

inline constexpr std::size_t MAX_PAYLOAD_BYTES = velqa_c::MAX_PAYLOAD_BYTES;
// COBS code byte, seq_num, data_length, two CRC bytes and the delimiter.
inline constexpr std::size_t MAX_PACKET_OVERHEAD = 6;
inline constexpr int MAX_RX_ERRORS = 10;
inline constexpr std::uint8_t CONTROL_PACKET_SEQ_NUM = 0;

inline constexpr std::uint8_t ACK_TAG = 0xF0;
inline constexpr std::uint8_t NAK_TAG = 0xFD;
inline constexpr std::uint8_t ABORT_TAG = 0xFF;
inline constexpr std::uint8_t BINARY_TAG = 0x02;
inline constexpr std::uint8_t CBOR_TAG = 0x04;
inline constexpr std::uint8_t PAYLOAD_SIZE_TAG = 0xA1;
inline constexpr std::uint8_t PAYLOAD_SIZE_ACK_TAG = 0xA2;

// data_length of the first and of later non-final fragments of a long payload.
inline constexpr std::uint8_t FIRST_FRAGMENT_LENGTH = MAX_PAYLOAD_BYTES + 1;
inline constexpr std::uint8_t NEXT_FRAGMENT_LENGTH = MAX_PAYLOAD_BYTES + 2;

// Largest payload this endpoint accepts, announced in payload-size packets.
inline constexpr std::uint32_t DEFAULT_MAX_PAYLOAD = 524288;

}  // namespace velqa
