#pragma once
// Building XMODEM-CRC blocks the way a sender does, for the simulator's tests.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/xmodem_receiver.h"
#include "tools/device/xmodem_crc.h"

namespace tandrel::sim::testing {

inline std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}
inline std::string text(const std::vector<std::uint8_t>& v) {
    return {v.begin(), v.end()};
}

// Block `number` carrying up to 128 bytes of `data`, padded with 0xFF.
inline std::vector<std::uint8_t> make_block(std::uint8_t number,
                                            std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> payload(data.begin(), data.end());
    payload.resize(XmodemReceiver::DATA_SIZE, 0xFF);
    std::vector<std::uint8_t> block(XmodemReceiver::BLOCK_SIZE);
    block[0] = SOH;
    block[1] = number;
    block[2] = static_cast<std::uint8_t>(255 - number);
    std::copy(payload.begin(), payload.end(), block.begin() + 3);
    std::uint16_t crc = device::calc_crc(payload);
    block[131] = static_cast<std::uint8_t>(crc >> 8);
    block[132] = static_cast<std::uint8_t>(crc & 0xFF);
    return block;
}

// n bytes that differ from block to block, so a dropped or doubled block shows.
inline std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 7 + i / 128) & 0xFF);
    return v;
}

}  // namespace tandrel::sim::testing
