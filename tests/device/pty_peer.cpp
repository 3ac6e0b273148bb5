/*
 * Runs the device end of a pseudo-terminal from a script on its own thread while the test thread
 * watches. Received bytes come in through read_byte, which adds them to a transcript under _mutex;
 * read_exact, expect, read_until and drain are loops on top of it. finish raises _finishing, which
 * cuts a waiting read short, and then joins the thread, so a script that drains can end. Errors
 * thrown by the script are kept as text for finish to return.
 */
#include "pty_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tandrel::test {

namespace {
// The longest single poll, so a waiting read looks at its deadline and at _finishing again at
// least about every 20 ms.
constexpr std::chrono::milliseconds SLICE{20};
constexpr std::chrono::milliseconds GRACE{50};
}  // namespace

// The length comes from the view, so a zero byte inside the text is kept.
std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

std::string text_of(std::span<const std::uint8_t> bytes) {
    return {bytes.begin(), bytes.end()};
}

PtyPeer::PtyPeer() {
    int slave = -1;
    // Raw mode turns off echo and newline translation. Without it the peer could read back its own
    // output or see changed bytes.
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&_master, &slave, nullptr, &raw, nullptr) != 0) {
        throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    }
    // ttyname needs the open descriptor, so the path is taken before the slave is closed.
    _path = ::ttyname(slave);
    // The client opens the port itself; keeping our own slave open would make its exclusive
    // open of a reopened port fail.
    ::close(slave);
    ::fcntl(_master, F_SETFL, ::fcntl(_master, F_GETFL) | O_NONBLOCK);
}

PtyPeer::~PtyPeer() {
    finish();
    if (_master >= 0) ::close(_master);
}

void PtyPeer::start(std::function<void(PtyPeer&)> script) {
    _thread = std::thread([this, script = std::move(script)] {
        try {
            script(*this);
        } catch (const std::exception& e) {
            std::lock_guard lock(_mutex);
            _error = e.what();
        }
    });
}

std::string PtyPeer::finish() {
    // The flag must be up before the join, since drain returns only once it is set. A second call,
    // such as the destructor's, finds no thread to join and returns the same text.
    _finishing = true;
    if (_thread.joinable()) _thread.join();
    std::lock_guard lock(_mutex);
    return _error;
}

// Tries the read before looking at the clock, so even a zero wait picks up a byte that is already
// queued.
std::optional<std::uint8_t> PtyPeer::read_byte(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    // Once finishing, bytes still on their way are read for a short grace, so a transcript
    // ends with everything the client sent before it returned.
    bool grace = false;
    while (_master >= 0) {
        std::uint8_t b;
        ssize_t n = ::read(_master, &b, 1);
        if (n == 1) {
            std::lock_guard lock(_mutex);
            _received.push_back(b);
            return b;
        }
        auto now = std::chrono::steady_clock::now();
        if (_finishing && !grace) {
            grace = true;
            // The minimum means the grace can only shorten a wait: 5 s left becomes 50 ms, but 10
            // ms left stays 10 ms.
            deadline = std::min(deadline, now + GRACE);
        }
        if (now >= deadline) break;
        if (n < 0 && errno == EIO) {
            // No client has the port open right now (it may be reopening it).
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        pollfd fd{_master, POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(SLICE.count()));
    }
    return std::nullopt;
}

std::vector<std::uint8_t> PtyPeer::read_exact(std::size_t n, std::chrono::milliseconds wait) {
    std::vector<std::uint8_t> out;
    // One deadline covers the whole block. With a wait of 100 ms and a first byte after 60 ms, the
    // rest share the remaining 40 ms.
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        auto b = read_byte(std::max(left, std::chrono::milliseconds(0)));
        if (!b) {
            throw std::runtime_error("peer: expected " + std::to_string(n) + " bytes, got " +
                                     std::to_string(out.size()));
        }
        out.push_back(*b);
    }
    return out;
}

void PtyPeer::expect(std::string_view text, std::chrono::milliseconds wait) {
    auto got = read_exact(text.size(), wait);
    if (text_of(got) != text) {
        throw std::runtime_error("peer: expected '" + std::string(text) + "', got '" +
                                 text_of(got) + "'");
    }
}

std::vector<std::uint8_t> PtyPeer::read_until(std::uint8_t byte, std::chrono::milliseconds wait) {
    std::vector<std::uint8_t> out;
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        auto b = read_byte(std::max(left, std::chrono::milliseconds(0)));
        if (!b) throw std::runtime_error("peer: the expected byte did not come");
        out.push_back(*b);
        if (*b == byte) return out;
    }
}

void PtyPeer::drain() {
    for (;;) {
        // Silence alone does not end the loop: a quiet slice before finishing just starts another
        // read.
        if (!read_byte(SLICE) && _finishing) return;
    }
}

void PtyPeer::send(std::string_view text) {
    send(bytes_of(text));
}

void PtyPeer::send(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(_master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            // A write may take only part of the data, so the next one starts after what was
            // accepted. A full buffer is waited out below.
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd fd{_master, POLLOUT, 0};
            ::poll(&fd, 1, static_cast<int>(SLICE.count()));
        } else {
            throw std::runtime_error(std::string("peer: write: ") + std::strerror(errno));
        }
    }
}

void PtyPeer::unplug() {
    ::close(_master);
    // With -1 a later read_byte returns nothing at once, and the destructor does not close a
    // descriptor number that may have been reused.
    _master = -1;
}

std::vector<std::uint8_t> PtyPeer::received() const {
    // Returns a copy made under the lock, so the test thread can look while the script is still
    // reading.
    std::lock_guard lock(_mutex);
    return _received;
}

std::string PtyPeer::received_text() const {
    return text_of(received());
}

std::size_t PtyPeer::count_received(std::uint8_t byte) const {
    auto r = received();
    return static_cast<std::size_t>(std::count(r.begin(), r.end(), byte));
}

}  // namespace tandrel::test
