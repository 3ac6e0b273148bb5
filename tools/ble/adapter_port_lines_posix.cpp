#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/ble/adapter_port_lines.h"

namespace tandrel::ble::lines {

std::string make_exclusive(Handle port) {
    if (::ioctl(port, TIOCEXCL) != 0 && errno != ENOTTY) return std::strerror(errno);
    return {};
}

void release_exclusive(Handle port) {
    // Exclusive mode would outlive us on a pseudo-terminal whose far side stays open.
    ::ioctl(port, TIOCNXCL);
}

Failure clear_rts(Handle port) {
    int rts = TIOCM_RTS;
    if (::ioctl(port, TIOCMBIC, &rts) != 0 && errno != ENOTTY && errno != EINVAL) {
        const int err = errno;
        return {err, std::strerror(err)};
    }
    return {};
}

bool write_within(Handle port, std::span<const std::uint8_t> bytes,
                  std::chrono::milliseconds limit) {
    const int flags = ::fcntl(port, F_GETFL);
    if (flags >= 0) ::fcntl(port, F_SETFL, flags | O_NONBLOCK);
    std::size_t at = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (at < bytes.size()) {
        const ssize_t n = ::write(port, bytes.data() + at, bytes.size() - at);
        if (n > 0) {
            at += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{port, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
    return true;
}

}  // namespace tandrel::ble::lines
