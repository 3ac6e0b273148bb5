#include <array>
#include <fstream>

#include <fmt/format.h>

#include "tools/ble/errors.h"
#include "tools/ble/update_command.h"
#include "tools/device/errors.h"
#include "tools/device/image_file.h"

namespace tandrel::ble {

// Windows has no FIFO to wait on: the device layer's open refuses what is not a regular file.
std::vector<std::uint8_t> read_image(const std::filesystem::path& path) {
    const std::string name = path.string();
    std::unique_ptr<std::ifstream> in;
    try {
        in = device::open_image_file(name);
    } catch (const device::DeviceError&) {
        throw BleUpdateError(fmt::format("Can't open {}", name));
    }
    const auto too_large = [&] {
        return BleUpdateError(fmt::format(
            "The image {} is larger than {} MiB, more than a BLE adapter holds: choose the "
            "adapter's firmware file",
            name, MAX_IMAGE_SIZE >> 20));
    };
    std::vector<std::uint8_t> data;
    std::array<char, 65536> buffer{};
    while (*in) {
        in->read(buffer.data(), buffer.size());
        const auto n = static_cast<std::size_t>(in->gcount());
        if (n == 0) break;
        // A file that grows while it is read is held to the same limit.
        if (data.size() + n > MAX_IMAGE_SIZE) throw too_large();
        data.insert(data.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (in->bad()) throw BleUpdateError(fmt::format("Cannot read the image {}", name));
    if (data.empty()) {
        throw BleUpdateError(
            fmt::format("The image {} is empty: choose the adapter's firmware file", name));
    }
    return data;
}

}  // namespace tandrel::ble
