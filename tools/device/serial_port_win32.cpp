// The serial port over the Win32 API: CreateFile on \\.\COMn, SetCommState for 8N1 without flow
// control, COMMTIMEOUTS for the read and write time-outs, PurgeComm to drop input.
//
// I/O is synchronous and cut into slices of at most SLICE: between slices a read or write looks
// at the closing flag, so close() from another thread ends a blocked read within a slice. The
// header's descriptor fields hold the port handle: Windows kernel handles are 32-bit values
// (sign-extended on 64-bit systems), documented as safe to keep in an int.
#include <windows.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "common/win32_text.h"
#include "tools/device/errors.h"
#include "tools/device/serial_port.h"

namespace tandrel::device {

namespace {

// Longest single wait inside a read or write; bounds how long close() from another thread waits.
constexpr std::chrono::milliseconds SLICE{100};

HANDLE to_handle(int value) {
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(value));
}

int from_handle(HANDLE h) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(h));
}

// The errno a caller tests for (a missing port is ENOENT, as on Linux).
int errno_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return EACCES;  // busy: another program has the port
        case ERROR_SEM_TIMEOUT:
            return ETIMEDOUT;
        default:
            return EIO;
    }
}

// "COM5" -> "\\.\COM5": ports above COM9 are reached only through the device namespace.
std::wstring device_path(const std::string& path) {
    std::wstring wide = win32::widen(path);
    if (wide.rfind(L"\\\\.\\", 0) == 0) return wide;
    return L"\\\\.\\" + wide;
}

// Read: return at once with whatever has arrived, else wait up to `wait` for the first byte.
// Write: give up a call after `wait`; the caller loops.
bool set_timeouts(HANDLE h, DWORD wait_ms) {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = MAXDWORD;
    t.ReadTotalTimeoutConstant = std::max<DWORD>(wait_ms, 1);
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = static_cast<DWORD>(SLICE.count());
    return ::SetCommTimeouts(h, &t) != 0;
}

}  // namespace

SerialPort::SerialPort() : _logger(tandrel::logging::get("SerialPort")) {}

SerialPort::~SerialPort() {
    close();
}

void SerialPort::open(const std::string& path, unsigned baudrate) {
    close();
    std::lock_guard lock(_io_mutex);
    // No sharing: the port is ours alone while open, as TIOCEXCL makes it on Linux.
    HANDLE h = ::CreateFileW(device_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD error = ::GetLastError();
        _logger->debug("{}: {}", path, win32::error_text(error));
        throw SerialError(open_failure_text(path, errno_of(error)), errno_of(error));
    }
    auto give_up = [&](const char* step) {
        DWORD error = ::GetLastError();
        _logger->debug("{}: {} failed: {}", path, step, win32::error_text(error));
        ::CloseHandle(h);
        throw SerialError(open_failure_text(path, errno_of(error)), errno_of(error));
    };
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(h, &dcb)) give_up("GetCommState");
    dcb.BaudRate = baudrate;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    if (!::SetCommState(h, &dcb)) give_up("SetCommState");
    if (!set_timeouts(h, static_cast<DWORD>(SLICE.count()))) give_up("SetCommTimeouts");
    ::PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);

    _path = path;
    _baudrate = baudrate;
    _low_latency = false;  // the FTDI latency timer is a driver setting on Windows
    _rx.clear();
    _rx_pos = 0;
    _fd.store(from_handle(h));
    _closing = false;
}

void SerialPort::close() {
    if (_fd.load() == -1) return;
    _closing = true;
    // A read or write in progress sees the flag within a slice and lets go of the lock.
    std::lock_guard lock(_io_mutex);
    if (int fd = _fd.exchange(-1); fd != -1) ::CloseHandle(to_handle(fd));
    _rx.clear();
    _rx_pos = 0;
}

void SerialPort::check_open() const {
    if (_fd.load() == -1 || _closing.load()) {
        throw SerialError("Attempting to use a port that is not open");
    }
}

void SerialPort::fail(const std::string& what, int err) {
    throw SerialError(fmt::format("Serial port {} {}: {}", _path, what,
                                  win32::error_text(static_cast<DWORD>(err))),
                      errno_of(static_cast<DWORD>(err)));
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
        if (_closing) throw SerialError("Serial port closed");
        DWORD written = 0;
        if (!::WriteFile(to_handle(_fd), data.data() + done, static_cast<DWORD>(data.size() - done),
                         &written, nullptr)) {
            fail("write failed", static_cast<int>(::GetLastError()));
        }
        if (written > 0) {
            done += written;
            deadline = Clock::now() + WRITE_TIMEOUT;
        } else if (Clock::now() >= deadline) {
            fail("write failed", ERROR_SEM_TIMEOUT);
        }
    }
}

void SerialPort::flush() {
    std::lock_guard lock(_io_mutex);
    check_open();
    if (!::FlushFileBuffers(to_handle(_fd))) {
        DWORD error = ::GetLastError();
        // Not every driver (or emulation) has a transmitter to wait for.
        if (error != ERROR_INVALID_FUNCTION && error != ERROR_NOT_SUPPORTED) {
            fail("flush failed", static_cast<int>(error));
        }
    }
}

void SerialPort::read_nonblocking() {
    if (_rx_pos == _rx.size()) {
        _rx.clear();
        _rx_pos = 0;
    }
    COMSTAT status{};
    DWORD errors = 0;
    if (!::ClearCommError(to_handle(_fd), &errors, &status)) {
        fail("disconnected", static_cast<int>(::GetLastError()));
    }
    if (status.cbInQue == 0) return;
    std::size_t old = _rx.size();
    _rx.resize(old + status.cbInQue);
    DWORD got = 0;
    // What the driver holds is returned at once, whatever the time-outs.
    if (!::ReadFile(to_handle(_fd), _rx.data() + old, status.cbInQue, &got, nullptr)) {
        _rx.resize(old);
        fail("read failed", static_cast<int>(::GetLastError()));
    }
    _rx.resize(old + got);
}

bool SerialPort::fill(Clock::time_point deadline) {
    for (;;) {
        check_open();
        std::size_t before = _rx.size() - _rx_pos;
        read_nonblocking();
        if (_rx.size() - _rx_pos > before) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        // The read time-out itself lives in COMMTIMEOUTS, given per slice. One byte is asked
        // for, so the call returns as soon as anything arrives (Wine waits out the time-out for
        // a larger count); the rest is then taken without waiting.
        if (!set_timeouts(to_handle(_fd), static_cast<DWORD>(std::min(left, SLICE).count()))) {
            fail("read failed", static_cast<int>(::GetLastError()));
        }
        std::uint8_t byte = 0;
        DWORD got = 0;
        if (!::ReadFile(to_handle(_fd), &byte, 1, &got, nullptr)) {
            DWORD error = ::GetLastError();
            if (_closing) throw SerialError("Serial port closed");
            // A USB bridge pulled out fails its reads with one of these.
            const bool gone = error == ERROR_ACCESS_DENIED || error == ERROR_DEVICE_REMOVED ||
                              error == ERROR_BAD_COMMAND || error == ERROR_GEN_FAILURE ||
                              error == ERROR_OPERATION_ABORTED || error == ERROR_INVALID_HANDLE;
            fail(gone ? "disconnected" : "read failed", static_cast<int>(error));
        }
        if (_closing) throw SerialError("Serial port closed");
        if (got == 1) {
            _rx.push_back(byte);
            read_nonblocking();
            return true;
        }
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
    ::PurgeComm(to_handle(_fd), PURGE_RXCLEAR | PURGE_RXABORT);
}

}  // namespace tandrel::device
