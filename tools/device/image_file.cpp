#include "tools/device/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tools/device/errors.h"

namespace tandrel::device {
namespace {

// A descriptor on a regular file, or -1. O_NONBLOCK keeps a FIFO from blocking the open.
int open_regular(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::unique_ptr<std::ifstream> open_image_file(const std::string& path) {
    int fd = open_regular(path);
    if (fd < 0) throw DeviceError(fmt::format("Can't open {}", path));
    // Reopening through the descriptor reaches the very file that was checked, even if the path
    // is replaced meanwhile.
    auto stream =
        std::make_unique<std::ifstream>(fmt::format("/proc/self/fd/{}", fd), std::ios::binary);
    if (!stream->is_open()) stream->open(path, std::ios::binary);  // no /proc: the path itself
    ::close(fd);
    if (!stream->is_open()) throw DeviceError(fmt::format("Can't open {}", path));
    return stream;
}

bool is_readable_regular_file(const std::string& path) {
    int fd = open_regular(path);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace tandrel::device
