#pragma once
// The device side of a pseudo-terminal, driven by a script on its own thread: what a module's
// bootloader would see and send, byte for byte.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tandrel::test {

class PtyPeer {
  public:
    static constexpr std::chrono::milliseconds DEFAULT_WAIT{5000};

    PtyPeer();
    ~PtyPeer();
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    // The path the client opens.
    const std::string& path() const { return _path; }

    // Runs the script on the peer thread. An exception thrown there is reported by finish().
    void start(std::function<void(PtyPeer&)> script);
    // Asks the script to end (its reads then fail), waits for it and returns its error text, empty
    // when it ran through.
    std::string finish();

    // --- for the script ---
    // The next byte, or nothing once `wait` has passed (or the peer is finishing and the line
    // has gone quiet).
    std::optional<std::uint8_t> read_byte(std::chrono::milliseconds wait = DEFAULT_WAIT);
    // Exactly n bytes; throws when they do not come within `wait`.
    std::vector<std::uint8_t> read_exact(std::size_t n,
                                         std::chrono::milliseconds wait = DEFAULT_WAIT);
    // Reads the bytes of `text` and throws unless they are exactly that.
    void expect(std::string_view text, std::chrono::milliseconds wait = DEFAULT_WAIT);
    // Reads until `byte` (included); throws when it does not come.
    std::vector<std::uint8_t> read_until(std::uint8_t byte,
                                         std::chrono::milliseconds wait = DEFAULT_WAIT);
    // Reads and records everything until the peer is finishing and the line is quiet.
    void drain();
    void send(std::string_view text);
    void send(std::span<const std::uint8_t> bytes);
    // Hangs up: the client's next read or write fails like an unplugged device.
    void unplug();
    bool finishing() const { return _finishing.load(); }

    // Every byte the script has read, in order.
    std::vector<std::uint8_t> received() const;
    std::string received_text() const;
    std::size_t count_received(std::uint8_t byte) const;

  private:
    int _master = -1;
    std::string _path;
    std::thread _thread;
    std::atomic<bool> _finishing{false};
    mutable std::mutex _mutex;
    std::vector<std::uint8_t> _received;
    std::string _error;
};

// Text as bytes, and bytes as text, for comparisons.
std::vector<std::uint8_t> bytes_of(std::string_view text);
std::string text_of(std::span<const std::uint8_t> bytes);

}  // namespace tandrel::test
