#include "tools/ble/adapter_ports.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "tools/device/catalogue.h"
#include "tools/device/errors.h"

namespace tandrel::ble {

std::vector<std::string> adapter_ports(const device::PortLister& lister) {
    const std::string os = device::host_os_name();
    std::vector<std::string> result;
    for (const auto& port : lister.list_ports()) {
        if (device::port_matches(port, device::DEV_CORVANE_BT, os)) result.push_back(port.device);
    }
    return result;
}

namespace {

// "1-1.4:1.3" -> "1-1.4": the USB device, without the interface.
std::string device_location(const std::string& location) {
    return location.substr(0, location.find(':'));
}

}  // namespace

std::string paired_module_port(const device::PortLister& lister, const std::string& adapter_port) {
    const std::string os = device::host_os_name();
    const auto ports = lister.list_ports();
    std::string where;
    for (const auto& port : ports)
        if (port.device == adapter_port && port.location) where = device_location(*port.location);
    if (where.empty()) return {};
    for (const auto& port : ports) {
        if (port.location && device_location(*port.location) == where &&
            device::port_matches(port, device::DEV_CORVANE_MM, os))
            return port.device;
    }
    return {};
}

std::string wait_for_new_adapter(const device::PortLister& lister,
                                 const std::function<void(std::string_view)>& tick,
                                 std::stop_token stop, std::chrono::milliseconds poll,
                                 std::optional<std::vector<std::string>> baseline) {
    std::mutex mutex;
    std::condition_variable_any wake;
    auto known = baseline ? std::move(*baseline) : adapter_ports(lister);
    for (;;) {
        if (stop.stop_requested()) throw device::CancelledError();
        auto now = adapter_ports(lister);
        for (const auto& path : now) {
            if (std::find(known.begin(), known.end(), path) == known.end()) return path;
        }
        known = std::move(now);
        std::unique_lock lock(mutex);
        // The predicate is constantly false, so the wait ends after `poll` or as soon as a stop is
        // requested. The mutex protects no data; the condition variable just needs one.
        wake.wait_for(lock, stop, poll, [] { return false; });
        if (stop.stop_requested()) throw device::CancelledError();
        if (tick) tick(".");
    }
}

}  // namespace tandrel::ble
