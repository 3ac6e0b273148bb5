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

std::string hex_lower(std::span<const std::uint8_t> data);

// {"bu": 4, "h": <CBOR of [size, SHA-256, "magic"]>}, in that order.
QCborMap build_update_command(std::span<const std::uint8_t> image);

// Image bytes per binary payload: the tag byte and the data must fit the adapter's maximum.
// Throws BleUpdateError for a maximum below 2, which leaves no room for data.
std::size_t chunk_size_for(std::uint32_t remote_max_payload);

// Largest image read: a BLE adapter's whole flash is far smaller, and a device file such as
// /dev/zero must not fill memory.
inline constexpr std::uint64_t MAX_IMAGE_SIZE = std::uint64_t{4} << 20;

// The whole image file. Throws BleUpdateError "Can't open NAME" for a file that cannot be opened
// or is no regular file (a FIFO, a device, a folder), and for an empty, unreadable or too large
// one.
std::vector<std::uint8_t> read_image(const std::filesystem::path& path);

}  // namespace tandrel::ble
