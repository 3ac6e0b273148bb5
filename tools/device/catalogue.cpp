/*
 * Pairs serial ports with catalogue entries and writes the pairs as JSON text. match_ports has
 * catalogue_entry try each entry through port_matches, which compares USB ids first and the number
 * from port_interface_num only when the entry asks for one. The resulting map points at the
 * entries instead of copying them, so they must outlive it until device_map_json has read it.
 */
#include "tools/device/catalogue.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace tandrel::device {

namespace {

// The library's default error handling applies, so text that is not valid UTF-8 throws and no map
// is produced.
std::string quoted(const std::string& text) {
    // ensure_ascii: the map travels as text and must survive any transport.
    return nlohmann::json(text).dump(-1, ' ', true);
}

// An absent value becomes a bare null, a string is quoted and escaped, and a number stays
// unquoted.
template <typename T>
std::string or_null(const std::optional<T>& v) {
    if (!v) return "null";
    if constexpr (std::is_same_v<T, std::string>) {
        return quoted(*v);
    } else {
        return std::to_string(*v);
    }
}

}  // namespace

std::string device_map_json(const PortMap& ports) {
    std::string out = "{";
    bool first = true;
    for (const auto& [path, dev] : ports) {
        if (!first) out += ", ";
        first = false;
        out += quoted(path) + ": {\"DisplayName\": " + quoted(dev->DisplayName) +
               ", \"VID\": " + or_null(dev->VID) + ", \"PID\": " + or_null(dev->PID) +
               ", \"ChipType\": " + or_null(dev->ChipType) +
               ", \"interfaceNum\": " + or_null(dev->interfaceNum) + "}";
    }
    out += "}";
    return out;
}

int port_interface_num(const PortInfo& port, std::string_view os_name) {
    auto is_digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    if (os_name == "Darwin") {
        // macOS names composite interfaces by a trailing digit counted from 1.
        if (port.device.empty()) return 0;
        const char last = port.device.back();
        // A name ending in 4 gives interface 3.
        return is_digit(last) ? last - '0' - 1 : 0;
    }
    if (!port.location) return 0;
    const std::string& loc = *port.location;
    const auto dot = loc.rfind('.');
    const std::string last = dot == std::string::npos ? loc : loc.substr(dot + 1);
    // The empty check is needed because all_of accepts an empty range. Nine digits at most keep
    // the value within int, so stoi cannot throw.
    if (last.empty() || last.size() > 9 || !std::all_of(last.begin(), last.end(), is_digit)) return 0;
    return std::stoi(last);
}

bool port_matches(const PortInfo& port, const ZentrikUSBDevice& entry, std::string_view os_name) {
    if (entry == DEV_UNKNOWN) return false;
    // Two empty optionals compare equal, so without the presence checks a port lacking ids would
    // match an entry lacking them.
    if (!port.vid || !port.pid || port.vid != entry.VID || port.pid != entry.PID) return false;
    if (entry.interfaceNum) {
        if (port_interface_num(port, os_name) != *entry.interfaceNum) return false;
        // Without a location only the first interface can be told.
        if (!port.location && *entry.interfaceNum != 0) return false;
    }
    return true;
}

const ZentrikUSBDevice* catalogue_entry(const PortInfo& port, std::string_view os_name,
                                        const DeviceList& entries) {
    // Starting from DEV_UNKNOWN keeps the result non-null, which match_ports relies on when it
    // dereferences it.
    const ZentrikUSBDevice* found = &DEV_UNKNOWN;
    for (const ZentrikUSBDevice* entry : entries) {
        if (port_matches(port, *entry, os_name)) found = entry;
    }
    return found;
}

PortMap match_ports(const std::vector<PortInfo>& ports, std::string_view os_name,
                    const DeviceList& ignore, const DeviceList& entries) {
    PortMap result;
    for (const auto& port : ports) {
        const ZentrikUSBDevice* dev = catalogue_entry(port, os_name, entries);
        // Entries are compared by value, not by address. Listing DEV_UNKNOWN in ignore drops the
        // ports that matched nothing.
        const bool ignored = std::any_of(ignore.begin(), ignore.end(),
                                         [&](const ZentrikUSBDevice* d) { return *d == *dev; });
        if (!ignored) result.emplace_back(port.device, dev);
    }
    return result;
}

}  // namespace tandrel::device
