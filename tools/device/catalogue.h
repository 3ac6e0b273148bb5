#pragma once
// The maker's USB identities and the JSON device map handed to the window.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/device/port_enumeration.h"

namespace tandrel::device {

inline constexpr const char* CHIP_TYPE_MODULE = "Module";
inline constexpr const char* CHIP_TYPE_BLE = "BLE";

struct ZentrikUSBDevice {
    std::string DisplayName;
    std::optional<std::string> ChipType;
    std::optional<int> VID;
    std::optional<int> PID;
    std::optional<int> interfaceNum;  // none: any interface
    bool operator==(const ZentrikUSBDevice&) const = default;
};

inline const ZentrikUSBDevice DEV_UNKNOWN{"Unknown", std::nullopt, std::nullopt, std::nullopt,
                                          std::nullopt};
inline const ZentrikUSBDevice DEV_MODULE_A{"Zentrik Module", CHIP_TYPE_MODULE, 0x0403, 0x6001,
                                           std::nullopt};
inline const ZentrikUSBDevice DEV_MODULE_B{"Zentrik Module", CHIP_TYPE_MODULE, 0x0403, 0x6010,
                                           std::nullopt};
inline const ZentrikUSBDevice DEV_MODULE_C{"Zentrik Module", CHIP_TYPE_MODULE, 0x0403, 0x6011,
                                           std::nullopt};
inline const ZentrikUSBDevice DEV_MODULE_D{"Zentrik Module", CHIP_TYPE_MODULE, 0x0403, 0x6014,
                                           std::nullopt};
inline const ZentrikUSBDevice DEV_MODULE_E{"Zentrik Module", CHIP_TYPE_MODULE, 0x0403, 0x6015,
                                           std::nullopt};
inline const ZentrikUSBDevice DEV_CORVANE_MM{"Zentrik Corvane Module", CHIP_TYPE_MODULE, 0x2FE3,
                                             0x7A3C, 0};
inline const ZentrikUSBDevice DEV_CORVANE_BT{"Zentrik Corvane BLE Adapter", CHIP_TYPE_BLE, 0x2FE3,
                                             0x7A3C, 3};

// Entries are shared by reference; lists hold pointers to the constants above.
using DeviceList = std::vector<const ZentrikUSBDevice*>;

inline const DeviceList DEV_KITS{&DEV_MODULE_A, &DEV_MODULE_B, &DEV_MODULE_C, &DEV_MODULE_D,
                                 &DEV_MODULE_E};
inline const DeviceList PROGRAMMABLE_DEVICES{&DEV_UNKNOWN,  &DEV_CORVANE_MM, &DEV_MODULE_A,
                                             &DEV_MODULE_B, &DEV_MODULE_C,   &DEV_MODULE_D,
                                             &DEV_MODULE_E};
inline const DeviceList NON_PROGRAMMABLE_DEVICES{&DEV_CORVANE_BT};
inline const DeviceList ALL_DEVICES{&DEV_UNKNOWN,  &DEV_CORVANE_MM, &DEV_MODULE_A, &DEV_MODULE_B,
                                    &DEV_MODULE_C, &DEV_MODULE_D,   &DEV_MODULE_E, &DEV_CORVANE_BT};

// Port path -> catalogue entry, in enumeration order.
using PortMap = std::vector<std::pair<std::string, const ZentrikUSBDevice*>>;

// Matching a listed port against the catalogue needs neither a bootloader client nor an open
// port. `os_name` is uname's name of the system the port was listed on ("Linux", "Darwin", ...):
// macOS names a composite device's interfaces by a trailing digit instead of a location.

// The USB interface number of a port: the last part of its location ("1-1.4:1.3" gives 3), on
// macOS the trailing digit of its name minus one; 0 when neither says.
int port_interface_num(const PortInfo& port, std::string_view os_name);

// Whether `port` is an interface of `entry`. DEV_UNKNOWN matches nothing.
bool port_matches(const PortInfo& port, const ZentrikUSBDevice& entry, std::string_view os_name);

// The entry a port belongs to among `entries` (the last one that matches), else &DEV_UNKNOWN.
const ZentrikUSBDevice* catalogue_entry(const PortInfo& port, std::string_view os_name,
                                        const DeviceList& entries = ALL_DEVICES);

// Every listed port with its entry, in listing order; ports whose entry equals one in `ignore`
// are left out.
PortMap match_ports(const std::vector<PortInfo>& ports, std::string_view os_name,
                    const DeviceList& ignore = {}, const DeviceList& entries = ALL_DEVICES);

// {"<port>": {"DisplayName": ..., "VID": ..., "PID": ..., "ChipType": ..., "interfaceNum": ...},
// ...} with ", " and ": " separators and non-ASCII escaped; {} for no ports.
std::string device_map_json(const PortMap& ports);

}  // namespace tandrel::device
