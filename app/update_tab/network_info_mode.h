#pragma once
// Where the network information of a module update comes from; the value is also the item index
// in the mode combo box.
#include <array>

namespace tandrel::app {

enum NetworkInfoModeOption {
    LATEST_SDK2 = 0,
    LATEST_SDK1 = 1,
    SKIP = 2,
    MANUAL = 3,
};

inline constexpr std::array<const char*, 4> NETWORK_INFO_UPDATE_MODE_LABELS{
    "Update Latest SDK 2", "Update Latest SDK 1 (Legacy)", "Skip Update", "Manual"};
inline constexpr NetworkInfoModeOption NETWORK_INFO_UPDATE_MODE_DEFAULT = LATEST_SDK2;

// Update Device in "Manual" mode with the file field empty.
inline constexpr const char* MANUAL_WITHOUT_FILE =
    "\"Manual\" network information needs a file, and none is chosen. Choose the file with the "
    "button beside the field, or choose \"Skip Update\" to program without network information.";

}  // namespace tandrel::app
