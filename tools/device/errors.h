#pragma once
// Errors of the device library. Each carries the text the user sees.
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tandrel::device {

class DeviceError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A serial port failed (open, read, write, unplug). Keeps the operating system's error number.
class SerialError : public DeviceError {
  public:
    SerialError(const std::string& message, int error_number = 0)
        : DeviceError(message), _errno(error_number) {}
    int error_number() const { return _errno; }

  private:
    int _errno;
};

// A command got no usable reply; keeps the last line read. Its text is that line written as an
// escaped byte string, b'...'.
class TimeoutError : public DeviceError {
  public:
    explicit TimeoutError(std::vector<std::uint8_t> last_line);
    const std::vector<std::uint8_t>& last_line() const { return _last_line; }

  private:
    std::vector<std::uint8_t> _last_line;
};

// A log dump that went on past any real module's log: reading it again would not help.
class LogTooLargeError : public DeviceError {
  public:
    using DeviceError::DeviceError;
};

// The bootloader answered an image command with "Fail" on every attempt: it will not take an
// image of that kind (on a module, a user application needs the right system image first).
class ImageRefusedError : public DeviceError {
  public:
    using DeviceError::DeviceError;
};

// An image transfer did not go through in its attempts.
class TransferError : public DeviceError {
  public:
    using DeviceError::DeviceError;
};

// The port never answered as a listening bootloader.
class NoBootloaderError : public DeviceError {
  public:
    using DeviceError::DeviceError;
};

// A wait was cut short by its stop flag.
class CancelledError : public DeviceError {
  public:
    CancelledError() : DeviceError("cancelled") {}
};

// "Failed to open <path>\n" and a second line with the reason for `error_number` (an errno) and
// what to do about it: plug the device in, join the dialout group, close the program holding it.
std::string open_failure_text(const std::string& path, int error_number);

// Bytes as an escaped byte string: b'' , b'1.2\r\n', b'\x00\xff'.
std::string escape_bytes(std::span<const std::uint8_t> bytes);

}  // namespace tandrel::device
