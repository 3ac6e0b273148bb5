/*
 * Computes a 16-bit CRC a byte at a time, from a table built at compile time by the same bit loop
 * that bytecrc runs on request.
 */
#include "tools/device/xmodem_crc.h"

#include <array>

namespace tandrel::device {

namespace {

constexpr std::uint32_t CRC_POLY = 0x11021;  // 0x1021 with its top bit, as the table step uses it

constexpr std::uint16_t bytecrc_impl(std::uint32_t crc, std::uint32_t poly, int n) {
    const std::uint32_t top = 1u << (n - 1);
    for (int i = 0; i < 8; ++i) crc = (crc & top) ? (crc << 1) ^ poly : crc << 1;
    return static_cast<std::uint16_t>(crc & ((1u << n) - 1));
}

constexpr std::array<std::uint16_t, 256> make_crc_table() {
    std::array<std::uint16_t, 256> table{};
    // Entry 1 starts as 0x0100: seven shifts reach 0x8000, and the eighth XORs 0x10000 with the
    // polynomial, leaving 0x1021.
    for (std::uint32_t i = 0; i < 256; ++i) table[i] = bytecrc_impl(i << 8, CRC_POLY, 16);
    return table;
}

constexpr std::array<std::uint16_t, 256> CRC_TABLE = make_crc_table();
static_assert(CRC_TABLE[1] == 0x1021 && CRC_TABLE[255] == 0x1EF0);

}  // namespace

std::uint16_t bytecrc(std::uint32_t crc, std::uint32_t poly, int n) {
    return bytecrc_impl(crc, poly, n);
}

std::uint16_t calc_crc(std::span<const std::uint8_t> data, std::uint16_t crc) {
    for (std::uint8_t b : data) {
        // The index stays below 256 because both operands fit in 8 bits; the cast drops the byte
        // shifted out.
        crc = static_cast<std::uint16_t>(CRC_TABLE[b ^ (crc >> 8)] ^ (crc << 8));
    }
    return crc;
}

}  // namespace tandrel::device
