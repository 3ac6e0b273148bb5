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

}  // namespace tandrel::app
