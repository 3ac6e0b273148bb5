#include "tools/log_util/module_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tandrel::log_util {
namespace {

[[noreturn]] void fail_file(const std::string& file, int error) {
    throw std::runtime_error("Failed to write " + file + ": " + std::strerror(error));
}

}  // namespace

void store_log(const std::string& file, std::span<const std::uint8_t> bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) fail_file(file, errno);
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail_file(file, errno);
        written += static_cast<std::size_t>(n);
    }
    closer.fd = -1;
    // Some file systems report a failed write only here.
    if (::close(fd) != 0) fail_file(file, errno);
}

}  // namespace tandrel::log_util
