#pragma once
// The network-information versions that can be downloaded, and where each one lives on the
// network-information server.
#include <array>
#include <optional>

namespace tandrel::app {

enum SDKSelection {
    SDK_2_DEFAULT = 0,
    SDK_2_WARM = 1,
    SDK_2_COLD = 2,
    SDK_1_5_6 = 3,
};

inline constexpr SDKSelection DEFAULT_SELECTION = SDK_2_DEFAULT;

inline constexpr std::array<const char*, 4> SDK_DISPLAY_LABELS{
    "SDK 2.0+ Default", "SDK 2.0+ Warm Start", "SDK 2.0+ Cold Start", "SDK 1.5.6 (or earlier)"};

struct NetworkInfoDownload {
    const char* path;  // under the network-information server's base address
    const char* default_filename;
};

inline constexpr std::array<NetworkInfoDownload, 4> NETWORKINFO_DOWNLOAD_INFO{{
    {"/n2/ModuleNetworkConfig", "NetworkInfoSDK2Default.bin"},
    {"/n2/ModuleNetworkConfigWarmStart", "NetworkInfoSDK2WarmStart.bin"},
    {"/n2/ModuleNetworkConfigColdStart", "NetworkInfoSDK2ColdStart.bin"},
    {"/access_nodes/r10/DefaultNetworkInfo", "NetworkInfoSDK1Legacy.bin"},
}};

// The row of a selection, or none for a value outside the table.
inline std::optional<NetworkInfoDownload> network_info_download(int selection) {
    if (selection < 0 || selection >= int(NETWORKINFO_DOWNLOAD_INFO.size())) return std::nullopt;
    return NETWORKINFO_DOWNLOAD_INFO[std::size_t(selection)];
}

}  // namespace tandrel::app
