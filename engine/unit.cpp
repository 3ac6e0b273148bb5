/*
 * Takes one unit through the steps of a run by way of a bootloader client and reports them as
 * events. A step method starts with begin(), which stores the step, role and image name that later
 * events and failure_of() read, so an error is put down to the step last begun. connect() has to
 * come before the methods that talk to the module. Images sent, retries and the check result
 * gather in members until result_event() copies them, and errors leave as exceptions for
 * failure_of() to sort.
 */
#include "engine/unit.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/text.h"
#include "tools/ble/errors.h"
#include "tools/device/utf8.h"
#include "tools/devlog/hex.h"
#include "velqa/cddl.h"
#include "velqa_async/errors.h"

namespace tandrel::engine {

using namespace std::chrono_literals;
using device::CancelledError;
using device::SerialError;

namespace {

// A just-plugged device node may lag its enumeration entry.
constexpr int OPEN_ATTEMPTS = 10;
// Ten attempts have nine waits between them, so a missing node gets about 0.9 s to appear, besides
// the time the opens take.
constexpr auto OPEN_RETRY_WAIT = 100ms;
// A port error is told apart from an unplug by watching the enumeration this long.
constexpr auto UNPLUG_GRACE = 1000ms;
// About 20 looks at the port list fit into the grace time.
constexpr auto UNPLUG_POLL = 50ms;
constexpr int LOG_ATTEMPTS = 3;
constexpr auto KEEP_ALIVE_INTERVAL = 1000ms;
// The failure shows this many of the application's last lines, each cut to this length.
constexpr std::size_t CHECK_KEPT_LINES = 5;
constexpr std::size_t CHECK_LINE_BYTES = 200;
// The longest read while checking: a stop is seen within it.
constexpr auto CHECK_READ_SLICE = 200ms;
// What surrounds a reply line: blanks and the line end.
constexpr std::string_view LINE_SPACE = " \t\r\n";

// The predicate is constantly false, so a spurious wake-up does not shorten the wait; just the
// time or a stop ends it. The caller is not told which, and has to look at the stop token itself.
void sleep_or_stop(std::stop_token stop, std::chrono::milliseconds d) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, d, [] { return false; });
}

// The part before the colon names the place of the device, the rest its interface: "1-2:1.0" gives
// "1-2". Without a colon, find() returns npos and the whole text is kept.
std::string slot_of(const std::string& location) {
    return location.substr(0, location.find(':'));
}

// An image's bytes as the stream the bootloader client sends from.
class BytesBuf : public std::streambuf {
  public:
    // setg() wants char pointers, hence the const_cast; the class has no code that writes through
    // them. The buffer does not own the bytes, so they must outlive it.
    explicit BytesBuf(const std::vector<std::uint8_t>& bytes) {
        char* begin = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
        setg(begin, begin, begin + bytes.size());
    }

  protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        char* target = dir == std::ios_base::beg   ? eback() + off
                       : dir == std::ios_base::cur ? gptr() + off
                                                   : egptr() + off;
        // The end itself is a valid target, which lets a reader measure the size by seeking there.
        // Anything outside gives -1 and leaves the position unchanged.
        if (target < eback() || target > egptr()) return pos_type(off_type(-1));
        setg(eback(), target, egptr());
        return pos_type(target - eback());
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }
};

class BytesStream : public std::istream {
  public:
    // The istream base is built before _buf exists, so it starts without a buffer; rdbuf() then
    // sets it and clears the error state this left.
    explicit BytesStream(std::shared_ptr<const std::vector<std::uint8_t>> bytes)
        : std::istream(nullptr), _bytes(std::move(bytes)), _buf(*_bytes) {
        rdbuf(&_buf);
    }

  private:
    // Has to be declared before _buf, which is built from these bytes. The shared pointer keeps
    // them alive for as long as the client holds the stream.
    std::shared_ptr<const std::vector<std::uint8_t>> _bytes;
    BytesBuf _buf;
};

}  // namespace

// The base is initialised before the member, so the text is made from the failure before it is
// moved away.
StepFailed::StepFailed(Failure failure)
    : std::runtime_error(describe_failure(failure)), _failure(std::move(failure)) {}

Unit::Unit(UnitPorts ports, UnitSettings settings, EventFn on_event, UnitMessages messages)
    : _ports(std::move(ports)),
      _settings(std::move(settings)),
      _emit(std::move(on_event)),
      _messages(std::move(messages)) {
    // The defaults must be in place before the environment is copied from the settings, and
    // event() reads the kind without a null check.
    if (!_settings.ports) _settings.ports = device::system_port_lister();
    if (!_ports.kind) _ports.kind = &KIT;
    device::ModuleUpdateEnvironment env;
    env.ports = _settings.ports;
    env.timing = _settings.timing;
    env.os_name = _settings.os_name;
    env.load_d2xx = _settings.load_d2xx;
    // The callbacks capture this, so the Unit must stay at the same address while its client
    // lives.
    _client = std::make_unique<device::ZentrikModuleUpdate>(
        _messages.connect_msg, _messages.update_msg,
        [this](std::uint64_t count) { progress(count); }, _messages.module_output, env);
    _client->set_retry_callback([this](device::RetryKind) { ++_retries; });
}

Unit::~Unit() {
    close();
}

UnitSettings unit_settings(const device::ModuleUpdateEnvironment& env) {
    UnitSettings settings;
    settings.ports = env.ports;
    settings.timing = env.timing;
    settings.os_name = env.os_name;
    settings.load_d2xx = env.load_d2xx;
    return settings;
}

// The old port is closed before the new ones are taken over. The IDs go too, as they belong to the
// unit that was there.
void Unit::set_ports(UnitPorts ports) {
    close();
    _ports = std::move(ports);
    if (!_ports.kind) _ports.kind = &KIT;
    _module_id.clear();
    _registration_code.clear();
    _step = Step::WAITING;
    _role.reset();
    _image_name.clear();
    _retries = 0;
    _sent.clear();
    _purge_copy.reset();
    _check.reset();
    _ping_reply_pending = false;
}

// Clears what belongs to one run but keeps the ports, the IDs and a ping still awaiting its reply,
// since the unit may stay connected between runs.
void Unit::begin_run() {
    _step = Step::WAITING;
    _role.reset();
    _image_name.clear();
    _retries = 0;
    _total = _last_done = 0;
    _sent.clear();
    _purge_copy.reset();
    _check.reset();
}

void Unit::set_stop_token(std::stop_token stop) {
    // The token is copied here before it is moved on, so the waits in this class and those in the
    // client see the same stop.
    _stop = stop;
    _client->set_stop_token(std::move(stop));
}

Event Unit::event(EventKind kind) const {
    Event e;
    e.kind = kind;
    e.slot = _ports.slot;
    e.port = _ports.module_port.empty() ? _ports.adapter_port : _ports.module_port;
    e.device = _ports.kind->name;
    e.module_id = _module_id;
    e.registration_code = _registration_code;
    e.step = _step;
    e.role = _role;
    e.image_name = _image_name;
    return e;
}

void Unit::publish(Event e) {
    if (_emit) _emit(e);
}

// The members are set first because event() copies them. They stay until the next begin(), which
// is how failure_of() knows what was under way.
void Unit::begin(Step step, std::optional<ImageRole> role, std::string image) {
    _step = step;
    _role = role;
    _image_name = std::move(image);
    publish(event(EventKind::STEP));
}

void Unit::progress(std::uint64_t done, bool force) {
    const auto now = std::chrono::steady_clock::now();
    // Reports closer together than the interval are dropped, except a forced one or the one that
    // reaches the total.
    if (!force && done < _total && now - _last_progress < _settings.progress_interval) return;
    // The client's last count and the forced report in program() can be the same number; the
    // second is dropped. Zero is let through so that the start of an image is reported.
    if (done == _last_done && _last_done != 0) return;  // the end is reported once
    _last_progress = now;
    _last_done = done;
    Event e = event(EventKind::PROGRESS);
    e.done = std::min(done, _total);
    e.total = _total;
    publish(std::move(e));
}

bool Unit::port_listed(const std::string& path) const {
    const auto ports = _settings.ports->list_ports();
    return std::any_of(ports.begin(), ports.end(), [&](const auto& p) { return p.device == path; });
}

// A path given by the host is taken as it is. Otherwise the adapter is looked for in the unit's
// slot, because its port name is not known; an empty result means none is listed there now.
std::string Unit::find_adapter_port() const {
    if (!_ports.adapter_port.empty()) return _ports.adapter_port;
    for (const auto& port : _settings.ports->list_ports()) {
        if (!port.location) continue;
        const DeviceKind* kind = device_kind(port);
        if (kind && kind->is_ble_adapter && slot_of(*port.location) == _ports.slot)
            return port.device;
    }
    return {};
}

void Unit::connect(unsigned baud) {
    capture(baud);
    identify();
}

void Unit::capture(unsigned baud) {
    begin(Step::OPEN);
    for (int attempt = 1;; ++attempt) {
        try {
            _client->open_serial_port(_ports.module_port, baud);
            break;
        } catch (const SerialError& e) {
            // Only a node that does not exist yet is worth waiting for. Other errors, and the last
            // attempt's, go straight to the caller.
            if (e.error_number() != ENOENT || attempt == OPEN_ATTEMPTS) throw;
        }
        sleep_or_stop(_stop, OPEN_RETRY_WAIT);
        if (_stop.stop_requested()) throw CancelledError();
    }
    begin(Step::CAPTURE);
    device::CaptureOptions capture = _settings.capture.value_or(_ports.kind->capture);
    // This count goes over the kind's own options and also over a full set of options from the
    // settings.
    if (_settings.capture_attempts) capture.reset_attempts = _settings.capture_attempts;
    _client->capture_bootloader(_ports.module_port, baud, capture);
}

void Unit::identify() {
    begin(Step::ID);
    _module_id = strip(_client->get_id(), LINE_SPACE);
    _registration_code = strip(_client->get_regcode(), LINE_SPACE);
    // The replies just read show that the link is alive, so the first ping is due one interval
    // from now.
    _last_ping = std::chrono::steady_clock::now();
}

std::vector<std::uint8_t> Unit::read_log() {
    begin(Step::LOG);
    std::exception_ptr first_error;
    for (int attempt = 1;; ++attempt) {
        std::vector<std::uint8_t> log;
        try {
            log = devlog::hex_to_bytes(_client->read_log_dump());
        } catch (const CancelledError&) {
            throw;
        } catch (const device::LogTooLargeError&) {
            // A stop or a log that is too large would end the same way again, so neither is
            // retried. Other errors are, including text that is not valid hex.
            throw;
        } catch (const std::exception&) {
            // The first error is kept just for the empty dump below: if attempt 1 times out and
            // attempt 2 reads nothing, the time-out is thrown. If all three attempts fail, the
            // third one's error goes out.
            if (!first_error) first_error = std::current_exception();
            if (attempt == LOG_ATTEMPTS || _stop.stop_requested()) throw;
            continue;
        }
        // A dump that ends at once is how an empty log reads, and also how a module that stopped
        // answering reads: after a failed attempt it is no empty log.
        if (first_error && log.empty()) std::rethrow_exception(first_error);
        return log;
    }
}

void Unit::program(const ImagePiece& image) {
    begin(image_step(image.role), image.role, image.name);
    // Progress counts whole 128-byte blocks, the last one padded: 128 bytes give 128, 129 give 256
    // and an empty image 0.
    _total = (image.size() + 127) / 128 * 128;
    _last_done = 0;
    progress(0, true);
    _client->update_image(image_command(image.role), image.name,
                          std::make_shared<BytesStream>(image.bytes));
    progress(_total, true);
    // Reached only when the client returned without an error, so the list holds complete images;
    // run_progress() counts on that.
    _sent.push_back({image.role, image.name, std::string(image_command(image.role)), image.size(),
                     image.sha256, image.source});
}

void Unit::boot() {
    begin(Step::BOOT);
    // Old input would be taken for the application's output. It is dropped before the jump, since
    // afterwards the application's first lines could be lost with it.
    if (auto* port = _client->serial_port()) port->reset_input_buffer();
    _client->jump_to_app();
}

// Reads the application's output until a line matches or the time is up. A match is stored for the
// RESULT event; lines that do not match go into a short tail, which becomes the detail of the
// failure.
void Unit::check_output(const LineMatcher& match, std::chrono::milliseconds within) {
    begin(Step::CHECK);
    device::SerialPort* port = _client->serial_port();
    if (!port || !port->is_open()) throw device::DeviceError("no serial port open");
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::deque<std::string> last;
    std::string pending;  // a line not ended yet
    auto keep = [&last](std::string line) {
        if (line.size() > CHECK_LINE_BYTES) line.resize(CHECK_LINE_BYTES);
        last.push_back(std::move(line));
        if (last.size() > CHECK_KEPT_LINES) last.pop_front();
    };
    // A line as a person reads it: no line end, no control characters, valid UTF-8.
    auto clean = [](std::string_view raw) {
        std::string text = device::decode_utf8(
            std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()),
            device::Utf8Errors::DROP);
        std::erase_if(text,
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
        return strip(text, LINE_SPACE);
    };
    auto try_line = [&](std::string_view raw) {
        const std::string line = clean(raw);
        // Lines that are blank after cleaning are neither offered to the matcher nor kept, so they
        // do not push useful ones out of the tail.
        if (line.empty()) return false;
        if (auto found = match(line)) {
            _check = std::move(found);
            return true;
        }
        keep(line);
        return false;
    };
    for (;;) {
        if (_stop.stop_requested()) throw CancelledError();
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        // Rounded up, because a remainder below one millisecond would otherwise become a wait of
        // zero.
        const auto wait = std::min<std::chrono::milliseconds>(
            CHECK_READ_SLICE, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        std::vector<std::uint8_t> piece;
        try {
            piece = port->read_line(device::MAX_LINE, wait);
        } catch (const SerialError&) {
            // A stop can surface as a port error during the read; it is then told as a stop.
            if (_stop.stop_requested()) throw CancelledError();
            throw;
        }
        // A slice can end in the middle of a line, so pieces are joined until the line end
        // arrives.
        pending.append(piece.begin(), piece.end());
        if (!pending.empty() && pending.back() == '\n') {
            if (try_line(pending)) return;
            pending.clear();
        } else if (pending.size() >= device::MAX_LINE) {
            // Output without line ends is judged in pieces of about this length, which keeps the
            // pending text from growing without limit.
            if (try_line(pending)) return;
            pending.clear();
        }
    }
    // A last line without its line end still counts.
    if (!pending.empty() && try_line(pending)) return;
    std::string detail;
    for (const std::string& line : last) detail += (detail.empty() ? "" : "\n") + line;
    // StepFailed carries its Failure ready-made, and failure_of() hands it on unchanged.
    throw StepFailed(Failure{Step::CHECK, FailureKind::CHECK_FAILED, detail, std::nullopt});
}

// To be called again and again while the unit is idle: a call reads what has come in, but a ping
// goes out at most once per interval. A line end in the input counts as the ping's reply.
void Unit::keep_alive() {
    device::SerialPort* port = _client->serial_port();
    if (!port || !port->is_open()) throw device::DeviceError("no serial port open");
    const auto now = std::chrono::steady_clock::now();
    if (now - _last_ping >= KEEP_ALIVE_INTERVAL) {
        _client->execute_cmd(device::COMMAND_AUTOBAUD);
        _last_ping = now;
        _ping_reply_pending = true;
    }
    // A zero time-out makes the port poll once: no waiting, but a hang-up still shows.
    const auto saved = port->read_timeout();
    port->set_read_timeout(0ms);
    std::vector<std::uint8_t> input;
    try {
        input = port->read(device::SerialPort::READ_CHUNK);
    } catch (...) {
        // The saved time-out is put back on both ways out, or later reads on this port would no
        // longer wait.
        port->set_read_timeout(saved);
        if (_stop.stop_requested()) throw CancelledError();
        throw;
    }
    port->set_read_timeout(saved);
    if (std::find(input.begin(), input.end(), '\n') != input.end()) _ping_reply_pending = false;
}

// Has to run before the next command after keep_alive(), or a late ping reply could be read as
// that command's answer. The flag is cleared first, so a failed settling is not repeated.
void Unit::settle_keep_alive() {
    if (!_ping_reply_pending) return;
    _ping_reply_pending = false;
    if (device::SerialPort* port = _client->serial_port())
        device::settle_keep_alive_reply(*port, _stop);
}

void Unit::relay_output() {
    _client->dump_debug_output();
}

// The destructor and failure_of() come through here. An exception leaving the one would end the
// program, and from the other it would hide the error being sorted, so it is dropped.
void Unit::close() {
    try {
        if (_client) _client->close();
    } catch (...) {
    }
}

Failure Unit::failure_of(const std::exception& error) {
    Failure f;
    f.step = _step;
    f.role = _role;
    f.detail = error.what();
    if (const auto* own = dynamic_cast<const StepFailed*>(&error)) return own->failure();

    // An unplug shows first as a port error or as the host's stop: both say "unplugged".
    bool gone = _unplugged.load();
    // A port error after opening may be an unplug that the system has not reported yet, so the
    // port is watched for up to the grace time. If it stays listed, the error remains a port
    // error; a stop ends the watch early.
    if (!gone && !_swapped && !_stop.stop_requested() && dynamic_cast<const SerialError*>(&error) &&
        _step != Step::OPEN) {
        close();
        // If no path is found, the list cannot answer and only the _unplugged flag can.
        const std::string port =
            _ports.module_port.empty() ? find_adapter_port() : _ports.module_port;
        const auto until = std::chrono::steady_clock::now() + UNPLUG_GRACE;
        while (!gone && std::chrono::steady_clock::now() < until && !_stop.stop_requested()) {
            gone = _unplugged.load() || (!port.empty() && !port_listed(port));
            if (!gone) sleep_or_stop(_stop, UNPLUG_POLL);
        }
        gone = gone || _unplugged.load();
    }
    // Swapped and unplugged are tested before the stop, because the host may stop the run for just
    // those reasons and it would then read as cancelled by the user.
    if (_swapped) {
        f.kind = FailureKind::SWAPPED;
        f.detail.clear();
    } else if (gone) {
        f.kind = FailureKind::UNPLUGGED;
        f.detail.clear();
    } else if (dynamic_cast<const CancelledError*>(&error) || _stop.stop_requested()) {
        f.kind = FailureKind::CANCELLED;
        f.detail.clear();
    } else if (dynamic_cast<const device::NoBootloaderError*>(&error)) {
        f.kind = FailureKind::NO_BOOTLOADER;
    } else if (dynamic_cast<const device::ImageRefusedError*>(&error)) {
        f.kind = FailureKind::IMAGE_REFUSED;
    } else if (dynamic_cast<const device::TransferError*>(&error)) {
        f.kind = FailureKind::TRANSFER_FAILED;
    } else if (dynamic_cast<const SerialError*>(&error)) {
        f.kind = _step == Step::OPEN ? FailureKind::OPEN_FAILED : FailureKind::PORT_ERROR;
    } else if (dynamic_cast<const velqa::ResyncError*>(&error)) {
        f.kind = FailureKind::BLE_LINK;
        f.detail = "the adapter resynchronised the link and dropped the image";
    } else if (dynamic_cast<const velqa::NAKError*>(&error)) {
        f.kind = FailureKind::BLE_LINK;
        f.detail = "the adapter refused a packet again and again";
    } else if (dynamic_cast<const velqa::TimeoutError*>(&error)) {
        f.kind = FailureKind::BLE_LINK;
        f.detail = "the adapter stopped answering";
    } else if (dynamic_cast<const velqa::cddl::ValidationError*>(&error)) {
        f.kind = FailureKind::BLE_LINK;
    } else if (dynamic_cast<const ble::BleUpdateError*>(&error)) {
        f.kind = FailureKind::BLE_REFUSED;
    } else if (_step == Step::ID) {
        // What no type above has claimed is told by its step here, so such a time-out while
        // reading the IDs means unreadable IDs, not a missing reply.
        f.kind = FailureKind::ID_UNREADABLE;
    } else if (_step == Step::LOG) {
        f.kind = FailureKind::LOG_UNREADABLE;
    } else if (dynamic_cast<const device::TimeoutError*>(&error)) {
        f.kind = FailureKind::NO_REPLY;
    } else {
        f.kind = FailureKind::INTERNAL;
    }
    return f;
}

// Holds what the unit itself knows; run_result() adds the times, the failure and the verdict.
Event Unit::result_event() const {
    Event e = event(EventKind::RESULT);
    e.retries = _retries;
    e.done = _last_done;
    e.total = _total;
    e.images = _sent;
    e.purge_copy = _purge_copy;
    e.check = _check;
    return e;
}

}  // namespace tandrel::engine
