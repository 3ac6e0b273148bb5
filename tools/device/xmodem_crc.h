#pragma once
// CRC-16/XMODEM, shared by the sender, the simulated receiver and the tests: one definition, so
// the two ends of a transfer cannot drift apart.
#include <cstdint>
#include <span>

namespace tandrel::device {

// CRC-16/XMODEM: poly 0x1021, init 0, no reflection, no final XOR.
std::uint16_t calc_crc(std::span<const std::uint8_t> data, std::uint16_t crc = 0);
// One table entry: `crc` run through n steps of shift-left, XORing `poly` when the top bit falls
// out.
std::uint16_t bytecrc(std::uint32_t crc, std::uint32_t poly, int n);

}  // namespace tandrel::device
