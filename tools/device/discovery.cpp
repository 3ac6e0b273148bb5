// Matching serial ports against the catalogue, and the hot-plug wait.
#include <algorithm>
#include <thread>

#include "tools/device/module_update.h"

namespace tandrel::device {

int ZentrikModuleUpdate::_get_interface_num(const PortInfo& port) const {
    auto digit_value = [](char c) { return c - '0'; };
    if (_env.os_name == "Darwin") {
        // macOS names composite interfaces by a trailing digit counted from 1.
        if (port.device.empty()) return 0;
        char last = port.device.back();
        return std::isdigit(static_cast<unsigned char>(last)) ? digit_value(last) - 1 : 0;
    }
    if (!port.location) return 0;
    const std::string& loc = *port.location;
    auto dot = loc.rfind('.');
    std::string last = dot == std::string::npos ? loc : loc.substr(dot + 1);
    if (last.empty() || last.size() > 9 || !std::all_of(last.begin(), last.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c));
        })) {
        return 0;
    }
    return std::stoi(last);
}

namespace {

// One snapshot serves every catalogue entry, so a port plugged in meanwhile cannot be half-listed.
PortMap match_ports(const ZentrikUSBDevice& entry, const std::vector<PortInfo>& ports,
                    const std::function<int(const PortInfo&)>& interface_num) {
    PortMap result;
    if (entry == DEV_UNKNOWN) return result;
    for (const auto& port : ports) {
        if (!port.vid || !port.pid || port.vid != entry.VID || port.pid != entry.PID) continue;
        if (entry.interfaceNum) {
            if (interface_num(port) != *entry.interfaceNum) continue;
            if (!port.location && *entry.interfaceNum != 0) continue;
        }
        result.emplace_back(port.device, &entry);
    }
    return result;
}

}  // namespace

PortMap ZentrikModuleUpdate::_get_ports_per_usb(const ZentrikUSBDevice& entry) const {
    if (entry == DEV_UNKNOWN) return {};
    return match_ports(entry, _env.ports->list_ports(),
                       [this](const PortInfo& p) { return _get_interface_num(p); });
}

PortMap ZentrikModuleUpdate::get_ports(const DeviceList& ignore_list,
                                       const DeviceList& usb_info) const {
    const auto ports = _env.ports->list_ports();
    auto interface_num = [this](const PortInfo& p) { return _get_interface_num(p); };
    PortMap merged;
    for (const ZentrikUSBDevice* entry : usb_info) {
        for (auto& [path, dev] : match_ports(*entry, ports, interface_num)) {
            auto it = std::find_if(merged.begin(), merged.end(),
                                   [&](const auto& p) { return p.first == path; });
            if (it != merged.end()) {
                it->second = dev;
            } else {
                merged.emplace_back(path, dev);
            }
        }
    }
    PortMap result;
    for (const auto& port : ports) {
        auto it = std::find_if(merged.begin(), merged.end(),
                               [&](const auto& p) { return p.first == port.device; });
        const ZentrikUSBDevice* dev = it != merged.end() ? it->second : &DEV_UNKNOWN;
        bool ignored = std::any_of(ignore_list.begin(), ignore_list.end(),
                                   [&](const ZentrikUSBDevice* d) { return *d == *dev; });
        if (!ignored) result.emplace_back(port.device, dev);
    }
    return result;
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
