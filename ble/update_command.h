#pragma once
// What the update sends besides the link's own packets: the command announcing the image and the
// way the image is cut into binary payloads. Pure functions, no I/O.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <QCborMap>

namespace tandrel::ble {

// File type of a BLE adapter image in the update command.
inline constexpr int VELQA_FILE_TYPE_BLE = 4;
inline constexpr const char* HEADER_MAGIC = "magic";

std::vector<std::uint8_t> sha256(std::span<const std::uint8_t> data);
std::string hex_lower(std::span<const std::uint8_t> data);

// {"bu": 4, "h": <CBOR of [size, SHA-256, "magic"]>}, in that order.
QCborMap build_update_command(std::span<const std::uint8_t> image);

// Image bytes per binary payload: the tag byte and the data must fit the adapter's maximum.
// Throws BleUpdateError for a maximum below 2, which leaves no room for data.
std::size_t chunk_size_for(std::uint32_t remote_max_payload);

// The whole image file. Throws BleUpdateError for an unreadable or empty file.
std::vector<std::uint8_t> read_image(const std::filesystem::path& path);

}  // namespace tandrel::ble
