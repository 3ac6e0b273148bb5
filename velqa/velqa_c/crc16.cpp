/*
 * Computes the checksum a byte at a time from a 256-entry table built at compile time.
 */
#include "velqa/velqa_c/crc16.h"

#include <array>

namespace velqa_c {
namespace {

constexpr std::array<std::uint16_t, 256> make_table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit) {
            // Entry 1 shifts seven times to 0x8000, then its top bit drops out, leaving 0x1021.
            crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
        table[i] = crc;
    }
    return table;
}

constexpr auto TABLE = make_table();

}  // namespace

// Passing an earlier result as `crc` continues it over further bytes; empty data returns `crc`
// unchanged.
std::uint16_t crc16_ccitt(std::span<const std::uint8_t> data, std::uint16_t crc) {
    for (std::uint8_t byte : data) {
        crc = static_cast<std::uint16_t>((crc << 8) ^ TABLE[((crc >> 8) ^ byte) & 0xFF]);
    }
    return crc;
}

}  // namespace velqa_c
