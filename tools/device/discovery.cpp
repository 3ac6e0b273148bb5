// Matching serial ports against the catalogue, and the hot-plug wait.
#include <algorithm>
#include <iterator>
#include <thread>

#include "tools/device/module_update.h"

namespace tandrel::device {

int ZentrikModuleUpdate::_get_interface_num(const PortInfo& port) const {
    return port_interface_num(port, _env.os_name);
}

PortMap ZentrikModuleUpdate::_get_ports_per_usb(const ZentrikUSBDevice& entry) const {
    if (entry == DEV_UNKNOWN) return {};
    PortMap result;
    for (const auto& port : _env.ports->list_ports()) {
        if (port_matches(port, entry, _env.os_name)) result.emplace_back(port.device, &entry);
    }
    return result;
}

PortMap ZentrikModuleUpdate::get_ports(const DeviceList& ignore_list,
                                       const DeviceList& usb_info) const {
    return match_ports(_env.ports->list_ports(), _env.os_name, ignore_list, usb_info);
}

std::set<std::string> ZentrikModuleUpdate::get_port_usable() const {
    std::set<std::string> usable;
    for (const auto& [path, dev] : get_ports(NON_PROGRAMMABLE_DEVICES)) usable.insert(path);
    return usable;
}

std::string ZentrikModuleUpdate::detect_port(PortScope scope) {
    auto listing = [this, scope] {
        if (scope == PortScope::USABLE) return get_port_usable();
        std::set<std::string> names;
        for (const auto& port : _env.ports->list_ports()) names.insert(port.device);
        return names;
    };
    // The ports present before the prompt are the baseline: a device plugged in as soon as the
    // prompt shows must count as new.
    auto known = listing();
    _connect_msg("Please connect/reconnect the USB cable ", "");
    for (;;) {
        check_stop();
        auto now = listing();
        std::vector<std::string> fresh;
        std::set_difference(now.begin(), now.end(), known.begin(), known.end(),
                            std::back_inserter(fresh));
        if (!fresh.empty()) {
            _connect_msg("", std::nullopt);
            return fresh.front();
        }
        // Refreshing the known set makes an unplug-and-replug of a present device count as new.
        known = std::move(now);
        sleep_for(_env.timing.port_poll);
        _connect_msg(".", "");
    }
}

}  // namespace tandrel::device
