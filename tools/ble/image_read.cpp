#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tools/ble/errors.h"
#include "tools/ble/update_command.h"

namespace tandrel::ble {

std::vector<std::uint8_t> read_image(const std::filesystem::path& path) {
    const std::string name = path.string();
    // Non-blocking open: a FIFO must be refused, not waited on for a writer.
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw BleUpdateError(fmt::format("Can't open {}", name));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        throw BleUpdateError(fmt::format("Can't open {}: not a regular file", name));
    }
    auto too_large = [&] {
        return BleUpdateError(fmt::format(
            "The image {} is larger than {} MiB, more than a BLE adapter holds: choose the "
            "adapter's firmware file",
            name, MAX_IMAGE_SIZE >> 20));
    };
    if (static_cast<std::uint64_t>(st.st_size) > MAX_IMAGE_SIZE) throw too_large();
    std::vector<std::uint8_t> data;
    std::array<std::uint8_t, 65536> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            throw BleUpdateError(
                fmt::format("Cannot read the image {}: {}", name, std::strerror(errno)));
        }
        if (n == 0) break;
        // A file that grows while it is read is held to the same limit.
        if (data.size() + static_cast<std::size_t>(n) > MAX_IMAGE_SIZE) throw too_large();
        data.insert(data.end(), buffer.begin(), buffer.begin() + n);
    }
    if (data.empty()) {
        throw BleUpdateError(
            fmt::format("The image {} is empty: choose the adapter's firmware file", name));
    }
    return data;
}

}  // namespace tandrel::ble
