/*
 * Translates between image roles, the file types of merged containers and bootloader commands; the
 * name and command lookups both go through file_type_of, and role_of_file_type is its inverse for
 * the four module roles.
 */
#include "engine/image_role.h"

#include "tools/device/merged_image.h"

namespace tandrel::engine {

namespace {

int file_type_of(ImageRole role) {
    switch (role) {
        case ImageRole::SYSTEM_IMAGE: return device::FILE_TYPE_SYS_IMG;
        case ImageRole::USER_APP: return device::FILE_TYPE_USER_APP;
        case ImageRole::NETWORK_INFO: return device::FILE_TYPE_NETWORK_INFO;
        case ImageRole::SYSTEM_IMAGE_2: return device::FILE_TYPE_SYS_IMG_2;
        // BLE has no container file type and falls out of the switch to 0.
        case ImageRole::BLE: break;
    }
    return 0;
}

}  // namespace

const char* role_name(ImageRole role) {
    // Answered before the lookup because file_type_of has only 0 to give for BLE.
    if (role == ImageRole::BLE) return "BLE firmware";
    return device::file_type_name(file_type_of(role));
}

std::string_view image_command(ImageRole role) {
    const char* command = device::file_type_command(file_type_of(role));
    // A string_view must not be built from a null pointer, so a null command becomes an empty
    // view.
    return command ? std::string_view(command) : std::string_view();
}

std::optional<ImageRole> role_of_file_type(int file_type) {
    switch (file_type) {
        case device::FILE_TYPE_SYS_IMG: return ImageRole::SYSTEM_IMAGE;
        case device::FILE_TYPE_USER_APP: return ImageRole::USER_APP;
        case device::FILE_TYPE_NETWORK_INFO: return ImageRole::NETWORK_INFO;
        case device::FILE_TYPE_SYS_IMG_2: return ImageRole::SYSTEM_IMAGE_2;
        default: return std::nullopt;
    }
}

}  // namespace tandrel::engine
