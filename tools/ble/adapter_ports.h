#pragma once
// Finding Corvane BLE adapters among the serial ports: the ones present, and the next one
// plugged in.
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tools/device/port_enumeration.h"

namespace tandrel::ble {

inline constexpr std::chrono::milliseconds ADAPTER_POLL{500};

// Paths of the Corvane BLE adapter interfaces present, in enumeration order.
std::vector<std::string> adapter_ports(const device::PortLister& lister);

// The module of the same Corvane as the adapter at `adapter_port`: the catalogue's module
// interface (0) at the same USB location as the adapter's interface (3). Empty when the adapter
// is not listed with a location, or its module is not there.
std::string paired_module_port(const device::PortLister& lister, const std::string& adapter_port);

// Waits until a BLE adapter port appears that was not there on the previous pass (so unplugging
// and plugging in the one present counts), reporting "." through `tick` on every pass. Throws
// device::CancelledError once `stop` is requested. `known`: the ports present before the user was
// asked to plug one in (taken here when not given), so one plugged in as the prompt shows counts.
std::string wait_for_new_adapter(const device::PortLister& lister,
                                 const std::function<void(std::string_view)>& tick,
                                 std::stop_token stop,
                                 std::chrono::milliseconds poll = ADAPTER_POLL,
                                 std::optional<std::vector<std::string>> known = std::nullopt);

}  // namespace tandrel::ble
