#pragma once
// What kind of device a catalogue entry is, and what that means for the steps: how its
// bootloader is captured, whether a BLE adapter sits beside it, which steps apply. The steps ask
// the kind; none of them tests chip-type texts or catalogue entries itself.
#include <string_view>

#include "engine/events.h"
#include "tools/device/catalogue.h"
#include "tools/device/module_update.h"

namespace tandrel::engine {

struct DeviceKind {
    const char* name;               // "kit", "Corvane module", "BLE adapter"
    bool has_bootloader;            // this port is the module's serial bootloader
    bool has_ble_adapter;           // the same USB device carries a BLE adapter (interface 3)
    bool is_ble_adapter;            // this port is a BLE adapter
    device::CaptureOptions capture;  // how its bootloader is brought to listen
};

// A development kit: its module sits behind an FTDI bridge whose CBUS pins reset it.
inline const DeviceKind KIT{"kit", true, false, false, {3, true, 11, true}};
// The Corvane's module: no bridge to reset it through, and its user cannot reach a reset button,
// so nobody is asked to press one.
inline const DeviceKind CORVANE_MODULE{"Corvane module", true, true, false, {3, false, 11, false}};
inline const DeviceKind BLE_ADAPTER{"BLE adapter", false, false, true, {}};

// The kind of a catalogue entry; nullptr for DEV_UNKNOWN and entries of no kind.
const DeviceKind* device_kind(const device::ZentrikUSBDevice& entry);

// The kind of a listed port (matched against the catalogue for this host); nullptr for ports of
// other makers.
const DeviceKind* device_kind(const device::PortInfo& port);

// Whether a step is one this kind of device goes through.
bool step_applies(const DeviceKind& kind, Step step);

}  // namespace tandrel::engine
