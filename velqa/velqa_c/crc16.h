#pragma once
// CRC16-CCITT: polynomial 0x1021, initial value 0xFFFF, most significant bit first, no final XOR.
#include <cstdint>
#include <span>

namespace velqa_c {

std::uint16_t crc16_ccitt(std::span<const std::uint8_t> data, std::uint16_t crc = 0xFFFF);

}  // namespace velqa_c
