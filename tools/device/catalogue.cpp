#include "tools/device/catalogue.h"

#include <nlohmann/json.hpp>

namespace tandrel::device {

namespace {

std::string quoted(const std::string& text) {
    // ensure_ascii: the map travels as text and must survive any transport.
    return nlohmann::json(text).dump(-1, ' ', true);
}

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

}  // namespace tandrel::device
