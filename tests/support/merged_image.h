#pragma once
// Merged image files for tests: segments that the device library splits into images, each sent
// under its own role's command.
#include <cstdint>
#include <string>
#include <vector>

#include "tools/device/xmodem_crc.h"

namespace tandrel::test {

// One merged-image segment: 16-byte header (type, length, CRC over header and image) + image.
inline std::string merged_segment(int file_type, const std::string& image) {
    std::vector<std::uint8_t> segment(16, 0);
    segment[2] = static_cast<std::uint8_t>(file_type);
    const auto length = static_cast<std::uint32_t>(image.size());
    for (int i = 0; i < 4; ++i) segment[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    segment.insert(segment.end(), image.begin(), image.end());
    const std::uint16_t crc = tandrel::device::calc_crc(segment);
    segment[14] = static_cast<std::uint8_t>(crc & 0xFF);
    segment[15] = static_cast<std::uint8_t>(crc >> 8);
    return std::string(segment.begin(), segment.end());
}

}  // namespace tandrel::test
