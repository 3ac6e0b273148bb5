#pragma once
// Blocking serial port with a read time-out: 8N1, no flow control. Closing it from another thread
// ends a blocked read or write there, so a worker can always be stopped.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging.h"
#include "tools/device/byte_link.h"

namespace tandrel::device {

class SerialPort : public ByteLink {
  public:
    static constexpr std::chrono::milliseconds DEFAULT_READ_TIMEOUT{500};
    // A write that cannot make progress this long means the line is stuck.
    static constexpr std::chrono::milliseconds WRITE_TIMEOUT{10000};
    static constexpr std::size_t READ_CHUNK = 4096;

    SerialPort();
    ~SerialPort() override;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens at the baud rate, 8N1, no XON/XOFF, no RTS/CTS, raw. Throws SerialError with the text
    // open_failure_text (the name, then the reason and what to do) and the cause's errno. Low-latency mode where the driver has it.
    void open(const std::string& path, unsigned baudrate);
    bool is_open() const override { return _fd.load() >= 0 && !_closing.load(); }
    const std::string& path() const { return _path; }
    unsigned baudrate() const override { return _baudrate; }
    bool low_latency() const { return _low_latency; }

    void set_read_timeout(std::chrono::milliseconds timeout) { _timeout = timeout; }
    std::chrono::milliseconds read_timeout() const { return _timeout; }

    void write(std::span<const std::uint8_t> data) override;
    void write(std::string_view text);
    // Waits until everything written has left the output queue.
    void flush() override;

    // Up to n bytes; fewer (possibly none) when the read time-out passes first.
    std::vector<std::uint8_t> read(std::size_t n) override;
    // Bytes up to and including the next line feed, or what arrived until no further byte came
    // within the read time-out (empty when the line stayed silent).
    std::vector<std::uint8_t> read_line();
    // The same, ending also after `max_bytes`, with `timeout` as the silence that ends the line.
    std::vector<std::uint8_t> read_line(std::size_t max_bytes,
                                        std::chrono::milliseconds timeout) override;
    // Waits up to `wait` for input, then takes everything received (empty when none came).
    std::vector<std::uint8_t> read_within(std::chrono::milliseconds wait) override;
    // Everything already received, without waiting.
    std::vector<std::uint8_t> read_available() override;
    // Drops everything received and not yet read.
    void reset_input_buffer() override;

    // Safe to call from any thread and more than once; releases the exclusive lock on the tty.
    void close() override;

  private:
    using Clock = std::chrono::steady_clock;
    // Waits until input is buffered or the deadline passes; false on time-out.
    bool fill(Clock::time_point deadline);
    void read_nonblocking();
    void check_open() const;
    [[noreturn]] void fail(const std::string& what, int err);
    void set_low_latency();
    void drain_wake();

    // Changed only under _io_mutex; atomic so is_open() and close() may look without it.
    std::atomic<int> _fd{-1};
    int _wake_fd = -1;
    std::atomic<bool> _closing{false};
    std::mutex _io_mutex;
    std::string _path;
    unsigned _baudrate = 0;
    bool _low_latency = false;
    std::chrono::milliseconds _timeout = DEFAULT_READ_TIMEOUT;
    std::vector<std::uint8_t> _rx;
    std::size_t _rx_pos = 0;
    tandrel::logging::Logger _logger;
};

// Default latency timer of FTDI USB-serial bridges: received bytes may sit in the chip this long.
inline constexpr std::chrono::milliseconds BRIDGE_LATENCY{16};
// Character times of silence that end an answer.
inline constexpr unsigned QUIET_CHARACTERS = 32;

// How long the line must stay silent before an answer counts as over: QUIET_CHARACTERS at the
// baud rate (10 bits each), at least `floor`, plus `floor` once more for the bytes a bridge may
// still be holding. So a module that pauses for up to `floor` is never cut short.
std::chrono::milliseconds quiet_gap(unsigned baudrate,
                                    std::chrono::milliseconds floor = BRIDGE_LATENCY);

// Applies a baud rate to an open terminal, including rates outside the classic table.
// Returns 0 or an errno value.
int set_terminal_baudrate(int fd, unsigned baudrate);

}  // namespace tandrel::device
