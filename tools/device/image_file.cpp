#include "tools/device/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/unique_fd.h"
#include "tools/device/errors.h"

namespace tandrel::device {
namespace {

// A descriptor on a regular file, or none. O_NONBLOCK keeps a FIFO from blocking the open.
UniqueFd open_regular(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return fd;
}

}  // namespace

std::unique_ptr<std::ifstream> open_image_file(const std::string& path) {
    const UniqueFd fd = open_regular(path);
    if (!fd.valid()) throw DeviceError(fmt::format("Can't open {}", path));
    // Reopening through the descriptor reaches the very file that was checked, even if the path
    // is replaced meanwhile.
    auto stream = std::make_unique<std::ifstream>(fmt::format("/proc/self/fd/{}", fd.get()),
                                                  std::ios::binary);
    if (!stream->is_open()) stream->open(path, std::ios::binary);  // no /proc: the path itself
    if (!stream->is_open()) throw DeviceError(fmt::format("Can't open {}", path));
    return stream;
}

bool is_readable_regular_file(const std::string& path) {
    return open_regular(path).valid();
}

}  // namespace tandrel::device
