// Arbitrary text as a simulated port's registration file: a registration within its ranges, or
// std::invalid_argument saying what is wrong; no other exception.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "tools/device/port_enumeration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto r = tandrel::device::parse_port_registration(text);
        auto in_range = [](const std::optional<int>& id) {
            return !id || (*id >= 0 && *id <= 0xFFFF);
        };
        if (r.port.device.empty() || !in_range(r.port.vid) || !in_range(r.port.pid)) std::abort();
        if (r.owner_pid && *r.owner_pid <= 0) std::abort();
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
