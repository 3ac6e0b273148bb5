/*
 * Sorts catalogue entries into the fixed device kinds and decides from a kind's flags which steps
 * it goes through. A listed port is first matched to its catalogue entry, then sorted the same
 * way.
 */
#include "engine/device_kind.h"

#include <algorithm>

namespace tandrel::engine {

const DeviceKind* device_kind(const device::ZentrikUSBDevice& entry) {
    if (entry == device::DEV_CORVANE_MM) return &CORVANE_MODULE;
    if (entry == device::DEV_CORVANE_BT) return &BLE_ADAPTER;
    const auto& kits = device::DEV_KITS;
    // The list holds pointers; the entries are compared by value, so a copy of a kit's entry
    // matches too.
    if (std::any_of(kits.begin(), kits.end(), [&](const auto* kit) { return *kit == entry; }))
        return &KIT;
    return nullptr;
}

const DeviceKind* device_kind(const device::PortInfo& port) {
    return device_kind(*device::catalogue_entry(port, device::host_os_name()));
}

// The adapter test comes first, since an adapter takes the BLE image and nothing else.
bool step_applies(const DeviceKind& kind, Step step) {
    if (kind.is_ble_adapter) return step == Step::BLE_IMAGE;
    if (step == Step::BLE_IMAGE) return kind.has_ble_adapter;
    return kind.has_bootloader;
}

}  // namespace tandrel::engine
