#include "tools/device/serial_port.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tools/device/errors.h"

namespace tandrel::device {

namespace {

int poll_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Round up so a sub-millisecond remainder still waits instead of spinning.
    return left.count() <= 0 ? 0 : static_cast<int>(left.count()) + 1;
}

}  // namespace

SerialPort::SerialPort() : _logger(tandrel::logging::get("SerialPort")) {
    // One wake-up event for the object's whole life: a descriptor closed and recreated per open
    // could be written by a late close() after its number went to the next tty.
    _wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (_wake_fd < 0) throw SerialError("Cannot create a serial port wake-up event", errno);
}

SerialPort::~SerialPort() {
    close();
    ::close(_wake_fd);
}

void SerialPort::drain_wake() {
    std::uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(_wake_fd, &count, sizeof count);
}

void SerialPort::open(const std::string& path, unsigned baudrate) {
    close();
    std::lock_guard lock(_io_mutex);
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw SerialError(open_failure_text(path, errno), errno);

    bool exclusive = ::ioctl(fd, TIOCEXCL) == 0;
    if (!exclusive && errno != ENOTTY) {
        _logger->debug("{}: exclusive mode not available: {}", path, std::strerror(errno));
    }
    auto give_up = [&](int err) {
        if (exclusive) ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        throw SerialError(open_failure_text(path, err), err);
    };
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) give_up(errno);
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) give_up(errno);
    if (int err = set_terminal_baudrate(fd, baudrate); err != 0) give_up(err);

    _path = path;
    _baudrate = baudrate;
    _rx.clear();
    _rx_pos = 0;
    drain_wake();
    _fd.store(fd);
    _closing = false;
    set_low_latency();
}

void SerialPort::set_low_latency() {
    // FTDI and other USB bridges hold received bytes up to their latency timer (16 ms), which
    // would dominate a stop-and-wait transfer; low-latency mode cuts it to 1 ms.
    _low_latency = false;
    serial_struct ss{};
    if (::ioctl(_fd, TIOCGSERIAL, &ss) != 0) {
        _logger->debug("{}: no low-latency mode here: {}", _path, std::strerror(errno));
        return;
    }
    ss.flags |= ASYNC_LOW_LATENCY;
    if (::ioctl(_fd, TIOCSSERIAL, &ss) != 0) {
        _logger->debug("{}: low-latency mode refused: {}", _path, std::strerror(errno));
        return;
    }
    _low_latency = true;
}

void SerialPort::close() {
    if (_fd.load() < 0) return;
    _closing = true;
    // Ends a read or write blocked in poll, which holds the lock.
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(_wake_fd, &one, sizeof one);
    std::lock_guard lock(_io_mutex);
    if (int fd = _fd.exchange(-1); fd >= 0) {
        // The exclusive flag lives on the tty, not on our descriptor: while the far side of a pty
        // stays open it would outlast this close and refuse every later open by a non-root user.
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
    }
    drain_wake();
    _rx.clear();
    _rx_pos = 0;
}

void SerialPort::check_open() const {
    if (_fd.load() < 0 || _closing.load()) {
        throw SerialError("Attempting to use a port that is not open");
    }
}

void SerialPort::fail(const std::string& what, int err) {
    throw SerialError(fmt::format("Serial port {} {}: {}", _path, what, std::strerror(err)), err);
}

void SerialPort::write(std::string_view text) {
    write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void SerialPort::write(std::span<const std::uint8_t> data) {
    std::lock_guard lock(_io_mutex);
    check_open();
    std::size_t done = 0;
    auto deadline = Clock::now() + WRITE_TIMEOUT;
    while (done < data.size()) {
        ssize_t n = ::write(_fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            deadline = Clock::now() + WRITE_TIMEOUT;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) fail("write failed", errno);
        pollfd fds[2] = {{_fd, POLLOUT, 0}, {_wake_fd, POLLIN, 0}};
        int r = ::poll(fds, 2, poll_ms(deadline));
        if (r < 0 && errno != EINTR) fail("write failed", errno);
        if (fds[1].revents != 0 || _closing) throw SerialError("Serial port closed");
        if (r == 0 && Clock::now() >= deadline) fail("write failed", ETIMEDOUT);
        if (fds[0].revents & (POLLERR | POLLHUP)) fail("write failed", EIO);
    }
}

void SerialPort::flush() {
    std::lock_guard lock(_io_mutex);
    check_open();
    // A pty has no transmitter to wait for; elsewhere tcdrain waits for the UART.
    if (::tcdrain(_fd) != 0 && errno != ENOTTY && errno != EINVAL) fail("flush failed", errno);
}

void SerialPort::read_nonblocking() {
    if (_rx_pos == _rx.size()) {
        _rx.clear();
        _rx_pos = 0;
    }
    for (;;) {
        std::size_t old = _rx.size();
        _rx.resize(old + READ_CHUNK);
        ssize_t n = ::read(_fd, _rx.data() + old, READ_CHUNK);
        if (n > 0) {
            _rx.resize(old + static_cast<std::size_t>(n));
            if (static_cast<std::size_t>(n) < READ_CHUNK) return;
            continue;
        }
        _rx.resize(old);
        // Raw mode with VMIN 0 answers "nothing yet" with 0; a hang-up shows in poll instead.
        if (n == 0) return;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return;
        // EIO is how a pty reports that its other side went away: an unplugged device.
        fail(errno == EIO ? "disconnected" : "read failed", errno);
    }
}

bool SerialPort::fill(Clock::time_point deadline) {
    for (;;) {
        check_open();
        pollfd fds[2] = {{_fd, POLLIN, 0}, {_wake_fd, POLLIN, 0}};
        int r = ::poll(fds, 2, poll_ms(deadline));
        if (r < 0) {
            if (errno == EINTR) continue;
            fail("read failed", errno);
        }
        if (fds[1].revents != 0 || _closing) throw SerialError("Serial port closed");
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            std::size_t before = _rx.size() - _rx_pos;
            read_nonblocking();
            if (_rx.size() - _rx_pos > before) return true;
            // A hung-up USB tty keeps polling ready and reads nothing: the device is gone.
            if (fds[0].revents & (POLLHUP | POLLERR)) fail("disconnected", EIO);
        }
        if (r == 0 || Clock::now() >= deadline) return false;
    }
}

std::vector<std::uint8_t> SerialPort::read(std::size_t n) {
    std::lock_guard lock(_io_mutex);
    check_open();
    auto deadline = Clock::now() + _timeout;
    while (_rx.size() - _rx_pos < n) {
        if (!fill(deadline)) break;
    }
    std::size_t take = std::min(n, _rx.size() - _rx_pos);
    std::vector<std::uint8_t> out(_rx.begin() + static_cast<std::ptrdiff_t>(_rx_pos),
                                  _rx.begin() + static_cast<std::ptrdiff_t>(_rx_pos + take));
    _rx_pos += take;
    return out;
}

std::vector<std::uint8_t> SerialPort::read_line() {
    std::lock_guard lock(_io_mutex);
    check_open();
    std::size_t scanned = _rx_pos;
    for (;;) {
        auto begin = _rx.begin() + static_cast<std::ptrdiff_t>(scanned);
        auto lf = std::find(begin, _rx.end(), std::uint8_t{'\n'});
        if (lf != _rx.end()) {
            auto start = _rx.begin() + static_cast<std::ptrdiff_t>(_rx_pos);
            std::vector<std::uint8_t> line(start, lf + 1);
            _rx_pos = static_cast<std::size_t>(lf + 1 - _rx.begin());
            return line;
        }
        std::size_t pending = _rx.size() - _rx_pos;
        // fill() may compact the buffer, so keep the scan position relative to the unread part.
        if (!fill(Clock::now() + _timeout)) {
            std::vector<std::uint8_t> line(_rx.begin() + static_cast<std::ptrdiff_t>(_rx_pos),
                                           _rx.end());
            _rx_pos = _rx.size();
            return line;
        }
        scanned = _rx_pos + pending;
    }
}

std::vector<std::uint8_t> SerialPort::read_available() {
    std::lock_guard lock(_io_mutex);
    check_open();
    read_nonblocking();
    std::vector<std::uint8_t> out(_rx.begin() + static_cast<std::ptrdiff_t>(_rx_pos), _rx.end());
    _rx.clear();
    _rx_pos = 0;
    return out;
}

void SerialPort::reset_input_buffer() {
    std::lock_guard lock(_io_mutex);
    check_open();
    _rx.clear();
    _rx_pos = 0;
    ::tcflush(_fd, TCIFLUSH);
}

}  // namespace tandrel::device
