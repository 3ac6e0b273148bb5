// The bootloader's text protocol: port handling, kit reset, capture, commands and replies.
#include <algorithm>
#include <chrono>
#include <regex>

#include <fmt/format.h>

#include "tools/device/d2xx.h"
#include "tools/device/module_update.h"
#include "tools/device/utf8.h"

namespace tandrel::device {

namespace {

// ID and registration code: tries, each with the command's own two attempts.
constexpr int QUERY_TRIES = 3;
// Device 0 may still be held by the driver right after plugging in: retries at index 0.
constexpr int D2XX_INDEX0_RETRIES = 7;
// The scan ends at the first index that cannot be opened; this bounds a library that never fails.
constexpr int D2XX_MAX_DEVICES = 64;
// Log dump lines this long or shorter (line end included) are the echo or a prompt.
constexpr std::size_t LOG_DUMP_MIN_DATA_LINE = 17;
// A greeting longer than this is a module that keeps sending: the rest is dropped unread.
constexpr std::size_t MAX_DRAIN = 16 * MAX_LINE;

// CBUS bit-bang: the four CBUS pins as outputs low, then CBUS0 high, then all inputs again.
constexpr std::uint8_t FT_BITMODE_CBUS_BITBANG = 0x20;
constexpr std::uint8_t RESET_MASKS[] = {0xF0, 0xF1, 0x00};
constexpr std::string_view KIT_DESCRIPTION = "K7";

using Bytes = std::vector<std::uint8_t>;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool contains(const Bytes& haystack, std::string_view needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

void append(Bytes& to, const Bytes& from) {
    to.insert(to.end(), from.begin(), from.end());
}

bool is_line_end(std::uint8_t c) {
    return c == '\r' || c == '\n';
}

// The bytes without carriage returns and line feeds at either end.
std::string_view strip_line_ends(std::string_view s) {
    while (!s.empty() && is_line_end(static_cast<std::uint8_t>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && is_line_end(static_cast<std::uint8_t>(s.back()))) s.remove_suffix(1);
    return s;
}

std::string_view view(const Bytes& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string strip_white(std::string_view s) {
    auto white = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
    };
    while (!s.empty() && white(s.front())) s.remove_prefix(1);
    while (!s.empty() && white(s.back())) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

// --- port access ---

void ZentrikModuleUpdate::rethrow_port_error() const {
    // Closing the port is how a stopping caller ends a blocked read: report it as the stop.
    if (_stop.stop_requested()) throw CancelledError();
    throw;
}

std::vector<std::uint8_t> ZentrikModuleUpdate::read_line_or_stop() {
    return read_line_or_stop(_env.timing.read_timeout);
}

std::vector<std::uint8_t> ZentrikModuleUpdate::read_line_or_stop(
    std::chrono::milliseconds timeout) {
    check_stop();
    ByteLink& p = port();
    try {
        // The time-out runs from the last byte received; MAX_LINE keeps the line bounded.
        return p.read_line(MAX_LINE, timeout);
    } catch (const SerialError&) {
        rethrow_port_error();
    }
}

std::chrono::milliseconds ZentrikModuleUpdate::quiet() const {
    return quiet_gap(port().baudrate(), _env.timing.quiet_floor);
}

void ZentrikModuleUpdate::drain_until_quiet() {
    const auto gap = quiet();
    std::size_t drained = 0;
    for (;;) {
        check_stop();
        Bytes got;
        try {
            got = port().read_within(gap);
        } catch (const SerialError&) {
            rethrow_port_error();
        }
        if (got.empty()) return;
        drained += got.size();
        if (drained > MAX_DRAIN) {
            _logger->debug("the module is still sending after the capture: dropping the rest");
            discard_input();
            return;
        }
    }
}

std::vector<std::uint8_t> ZentrikModuleUpdate::read_or_stop(std::size_t n) {
    check_stop();
    ByteLink& p = port();
    try {
        return p.read(n);
    } catch (const SerialError&) {
        rethrow_port_error();
    }
}

void ZentrikModuleUpdate::discard_input() {
    try {
        port().reset_input_buffer();
    } catch (const SerialError&) {
        rethrow_port_error();
    }
}

void ZentrikModuleUpdate::send(std::span<const std::uint8_t> bytes) {
    ByteLink& p = port();
    try {
        p.write(bytes);
        p.flush();
    } catch (const SerialError&) {
        rethrow_port_error();
    }
}

void ZentrikModuleUpdate::open_serial_port(const std::string& portname, unsigned baudrate) {
    // One port object for the client's life: a pointer taken by another thread to close it
    // stays valid across reopening.
    if (!_serial_port) _serial_port = std::make_unique<SerialPort>();
    _serial_port->open(portname, baudrate);  // "Failed to open <name>\n" with the errno
    _serial_port->set_read_timeout(_env.timing.read_timeout);
}

void ZentrikModuleUpdate::wait_for_serial_port(const std::string& portname, unsigned baudrate) {
    if (_serial_port) _serial_port->close();
    for (;;) {
        check_stop();
        try {
            open_serial_port(portname, baudrate);
            return;
        } catch (const SerialError& e) {
            _logger->debug("waiting for {}: {}", portname, e.error_number());
        }
        sleep_for(_env.timing.port_poll);
    }
}

void ZentrikModuleUpdate::close() {
    if (_serial_port) _serial_port->close();
}

// --- kit reset ---

void ZentrikModuleUpdate::reset_device() {
    auto prompt = [this] { _connect_msg("Please reset the device", ""); };
    std::shared_ptr<D2xx> d2xx = _env.load_d2xx();
    if (!d2xx) {
        prompt();
        return;
    }

    std::unique_ptr<D2xx::Device> kit;
    int busy_retries = 0;
    for (int index = 0; !kit;) {
        std::unique_ptr<D2xx::Device> dev;
        try {
            dev = d2xx->open(index);
            if (dev->description() == KIT_DESCRIPTION) {
                kit = std::move(dev);
                break;
            }
            dev->close();
            if (++index == D2XX_MAX_DEVICES) {
                prompt();
                return;
            }
        } catch (const DeviceError& e) {
            if (dev) {
                try {
                    dev->close();
                } catch (const DeviceError&) {
                }
            }
            _logger->debug("D2XX device {}: {}", index, e.what());
            // The end of the device list also shows up as an open error.
            if (index != 0 || busy_retries == D2XX_INDEX0_RETRIES) {
                prompt();
                return;
            }
            ++busy_retries;
            sleep_for(_env.timing.d2xx_retry);
        }
    }

    _connect_msg("Resetting Zentrik device", "");
    // A failure while driving the pins is a failed reset like any other: the user is asked to
    // reset by hand while the capture keeps trying.
    try {
        for (std::size_t i = 0; i < std::size(RESET_MASKS); ++i) {
            kit->set_bit_mode(RESET_MASKS[i], FT_BITMODE_CBUS_BITBANG);
            if (i + 1 < std::size(RESET_MASKS)) sleep_for(_env.timing.reset_pulse);
        }
        kit->close();
    } catch (const CancelledError&) {
        try {
            kit->set_bit_mode(0x00, FT_BITMODE_CBUS_BITBANG);
            kit->close();
        } catch (const DeviceError&) {
        }
        throw;
    } catch (const DeviceError& e) {
        _logger->warn("kit reset failed: {}", e.what());
        try {
            kit->close();
        } catch (const DeviceError&) {
        }
        prompt();
    }
}

// --- capture ---

void ZentrikModuleUpdate::capture_bootloader(const std::string& port_name, unsigned br,
                                             const CaptureOptions& options) {
    port();  // "no serial port open"
    // The answer is known once a line holding one of the markers has ended.
    auto answered = [](const Bytes& joined, std::initializer_list<std::string_view> markers) {
        for (std::string_view marker : markers) {
            auto at = std::search(joined.begin(), joined.end(), marker.begin(), marker.end());
            if (at != joined.end() && std::find(at, joined.end(), '\n') != joined.end()) {
                return true;
            }
        }
        return false;
    };
    auto any_of = [](const Bytes& joined, std::initializer_list<std::string_view> markers) {
        return std::any_of(markers.begin(), markers.end(),
                           [&](std::string_view m) { return contains(joined, m); });
    };

    // Phase one: a module already in its bootloader answers the autobaud character.
    discard_input();
    for (int attempt = 1; attempt <= options.first_attempts; ++attempt) {
        execute_cmd(COMMAND_AUTOBAUD);
        Bytes reply;
        for (int i = 0; i < 3 && !answered(reply, {"Unknown", "Bootloader"}); ++i) {
            append(reply, read_line_or_stop());
        }
        if (any_of(reply, {"Unknown", "Bootloader"})) {
            // The rest of the greeting must not reach the next command's reply.
            drain_until_quiet();
            return;
        }
        if (attempt < options.first_attempts) sleep_for(_env.timing.capture_retry);
    }

    // Phase two: reset a kit through its bridge chip (or ask the user to) and keep knocking.
    if (options.reset_kit) {
        port().close();
        reset_device();
        open_serial_port(port_name, br);
    } else if (options.ask_for_reset) {
        _connect_msg("Please reset the device", "");
    }
    discard_input();
    for (int failed = 0;;) {
        execute_cmd(COMMAND_AUTOBAUD);
        Bytes line = read_line_or_stop();
        if (contains(line, "Bootloader")) {
            _connect_msg("\n", std::nullopt);
            break;
        }
        if (!answered(line, {"Unknown"})) append(line, read_line_or_stop());
        if (contains(line, "Unknown")) break;
        if (options.reset_attempts && ++failed >= *options.reset_attempts) {
            throw NoBootloaderError("failed to connect to the board");
        }
        sleep_for(_env.timing.capture_retry);
        _connect_msg(".", "");
    }
    drain_until_quiet();
    discard_input();
}

// --- commands ---

void ZentrikModuleUpdate::execute_cmd(std::string_view cmd) {
    check_stop();
    send(as_bytes(cmd));
}

std::string ZentrikModuleUpdate::execute_cmd_read(std::string_view cmd, int max_retries) {
    Bytes line;
    const std::string_view command = strip_line_ends(cmd);
    for (int attempt = 0; attempt < max_retries; ++attempt) {
        check_stop();
        discard_input();
        execute_cmd(cmd);
        line = read_line_or_stop();
        std::string_view stripped = strip_line_ends(view(line));
        // The module may echo the command on a line of its own before replying.
        if (stripped == command || stripped.empty()) line = read_line_or_stop();
        if (contains(line, "Unknown") || strip_line_ends(view(line)).empty()) continue;
        return decode_utf8(line, Utf8Errors::REPLACE);
    }
    throw TimeoutError(std::move(line));
}

namespace {

std::string query(ZentrikModuleUpdate& client, std::string_view cmd, const std::regex& pattern,
                  const char* error, const std::function<void()>& pause) {
    for (int i = 0; i < QUERY_TRIES; ++i) {
        std::string reply;
        try {
            reply = client.execute_cmd_read(cmd, 2);
        } catch (const TimeoutError&) {
            throw DeviceError(error);
        }
        if (std::regex_search(reply, pattern, std::regex_constants::match_continuous)) {
            return reply;
        }
        if (i + 1 < QUERY_TRIES) pause();
    }
    throw DeviceError(error);
}

}  // namespace

std::string ZentrikModuleUpdate::get_id() {
    static const std::regex pattern(RE_PATTERN_MODULE_ID);
    return query(*this, COMMAND_ID, pattern, "Failed to read ID",
                 [this] { sleep_for(_env.timing.command_pause); });
}

std::string ZentrikModuleUpdate::get_regcode() {
    static const std::regex pattern(RE_PATTERN_REGCODE);
    return query(*this, COMMAND_REGCODE, pattern, "Failed to read regcode",
                 [this] { sleep_for(_env.timing.command_pause); });
}

std::string ZentrikModuleUpdate::get_version() {
    try {
        return execute_cmd_read(COMMAND_VERSION, 2);
    } catch (const TimeoutError& e) {
        // Bootloaders before 0.9.0 do not know the command: show what came instead.
        return e.what();
    }
}

void ZentrikModuleUpdate::jump_to_app() {
    execute_cmd(COMMAND_BOOT);
}

void ZentrikModuleUpdate::dump_debug_output() {
    port();  // "no serial port open"
    Bytes pending;
    // When the line still pending began; a zero time point means no partial line is pending.
    std::chrono::steady_clock::time_point partial_since{};
    auto pass_on = [this](std::span<const std::uint8_t> bytes) {
        std::string text = decode_utf8(bytes, Utf8Errors::DROP);
        if (!text.empty()) _module_output(text, "");
    };
    // Hands over everything but a character cut short at the end, which waits for its rest.
    auto pass_on_partial = [&] {
        std::size_t keep = incomplete_utf8_tail(pending);
        pass_on(std::span(pending).first(pending.size() - keep));
        pending.erase(pending.begin(), pending.end() - static_cast<std::ptrdiff_t>(keep));
    };

    for (;;) {
        Bytes first = read_or_stop(1);
        if (first.empty()) {  // silence ends a line as well
            pass_on_partial();
            partial_since = {};
            continue;
        }
        append(pending, first);
        try {
            append(pending, port().read_available());
        } catch (const SerialError&) {
            rethrow_port_error();
        }
        auto start = pending.begin();
        for (auto lf = std::find(start, pending.end(), '\n'); lf != pending.end();
             lf = std::find(start, pending.end(), '\n')) {
            pass_on(std::span(&*start, static_cast<std::size_t>(lf + 1 - start)));
            start = lf + 1;
            partial_since = {};
        }
        pending.erase(pending.begin(), start);
        if (pending.empty()) continue;
        // Output that never ends a line is passed on in pieces, so the stop flag is still seen.
        auto now = std::chrono::steady_clock::now();
        if (partial_since == std::chrono::steady_clock::time_point{}) {
            partial_since = now;
        } else if (now - partial_since >= _env.timing.read_timeout) {
            pass_on_partial();
            partial_since = {};
        }
    }
}

// --- log commands ---

std::string ZentrikModuleUpdate::read_log_dump(std::size_t max_bytes) {
    discard_input();
    execute_cmd(COMMAND_LOG_DUMP);
    std::string hex;
    // A line comes in pieces when it is longer than a read or the module pauses inside it. Its
    // first bytes are held until the line is long enough to be data; the rest follows them.
    std::string held;
    bool in_line = false, data_line = false;
    // Until its first data line the module may still be getting ready, and a line it has begun
    // is finished: the read time-out. Between the lines of a flowing dump, a quiet line of a few
    // character times (and the bridge's latency) ends it.
    bool flowing = false;
    const auto gap = std::min(quiet(), _env.timing.read_timeout);
    for (;;) {
        Bytes piece = read_line_or_stop(flowing && !in_line ? gap : _env.timing.read_timeout);
        if (piece.empty()) break;  // the dump ends with silence
        if (!in_line) {
            held.clear();
            data_line = false;
        }
        in_line = piece.back() != '\n';
        if (data_line) {
            hex += strip_white(view(piece));
        } else {
            held += view(piece);
            if (held.size() < LOG_DUMP_MIN_DATA_LINE) continue;
            data_line = flowing = true;
            hex += strip_white(held);
        }
        if (hex.size() / 2 > max_bytes) {
            const std::string limit = max_bytes % (std::size_t{1} << 20) == 0
                                          ? fmt::format("{} MiB", max_bytes >> 20)
                                          : fmt::format("{} bytes", max_bytes);
            throw LogTooLargeError(fmt::format(
                "The module's log dump goes on past {}, more than a module's log holds: stopped "
                "reading. Reset the module and read its log again.",
                limit));
        }
    }
    return hex;
}

bool ZentrikModuleUpdate::purge_log(std::optional<int> max_attempts) {
    if (max_attempts) {
        std::string reply = execute_cmd_read(COMMAND_LOG_PURGE, *max_attempts);
        if (reply.find("purged") != std::string::npos) return true;
        if (reply.find("Fail") != std::string::npos) return false;
        // Neither answer: the log's state is unknown, so this is neither success nor a clean
        // failure.
        throw DeviceError(
            fmt::format("Unexpected reply to the log purge: {}", escape_bytes(as_bytes(reply))));
    }
    // A busy module may answer anything or nothing; only its verdict ends the exchange.
    for (;;) {
        check_stop();
        discard_input();
        execute_cmd(COMMAND_LOG_PURGE);
        Bytes line = read_line_or_stop();
        // The module may echo the command on a line of its own before replying.
        if (strip_line_ends(view(line)) == COMMAND_LOG_PURGE) line = read_line_or_stop();
        if (contains(line, "purged")) return true;
        if (contains(line, "Fail")) return false;
    }
}

void settle_keep_alive_reply(SerialPort& port, const std::stop_token& stop) {
    if (!port.is_open()) return;
    const auto deadline = std::chrono::steady_clock::now() + KEEP_ALIVE_REPLY_WAIT;
    std::size_t received = 0;
    for (;;) {
        if (stop.stop_requested()) throw CancelledError();
        std::vector<std::uint8_t> byte;
        try {
            byte = port.read(1);
        } catch (const SerialError&) {
            if (stop.stop_requested()) throw CancelledError();
            throw;
        }
        if (byte.empty() || byte.front() == '\n') return;
        if (++received >= KEEP_ALIVE_REPLY_MAX || std::chrono::steady_clock::now() >= deadline) {
            throw DeviceError(
                "The module keeps sending without ending its line (" + std::to_string(received) +
                " bytes in reply to the keep-alive). Reset the module and connect again.");
        }
    }
}

}  // namespace tandrel::device
