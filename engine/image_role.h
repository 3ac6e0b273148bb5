#pragma once
// The roles an image plays on a unit, and the one place that says which bootloader command each
// module role goes in with. Every front end (window, station, command-line tools) asks here.
#include <optional>
#include <string_view>

namespace tandrel::engine {

enum class ImageRole {
    SYSTEM_IMAGE,
    USER_APP,
    NETWORK_INFO,
    SYSTEM_IMAGE_2,
    BLE,  // the Corvane's BLE adapter firmware: goes over the link, not the bootloader
};

// "system image", "user application", "network information", "system image part 2",
// "BLE firmware": the names progress, records and messages use.
const char* role_name(ImageRole role);

// The bootloader command an image of this role is sent with: "a4000", "s", "o", "S"; empty for
// BLE, which has none.
std::string_view image_command(ImageRole role);

// The role of a merged container's segment type (1..4), or nullopt.
std::optional<ImageRole> role_of_file_type(int file_type);

}  // namespace tandrel::engine
