// module_sim: a Zentrik module behind a pseudo-terminal. The byte logic lives in ModuleModel; this
// file owns the line: the pseudo-terminal, pacing, signals, the reset trigger, registration as a
// plugged-in device and the files of received images.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <stdexcept>

#include <fmt/format.h>

#include "common/logging.h"
#include "sim/line_pacer.h"
#include "sim/module_model.h"
#include "sim/sim_options.h"
#include "tools/device/port_enumeration.h"

namespace fs = std::filesystem;

namespace tandrel::sim {
namespace {

// Unpaced reads take this much at a time; paced ones at most this much per wake-up.
constexpr std::size_t RX_CHUNK = 65536;
constexpr std::chrono::milliseconds TRIGGER_POLL{20};
// Application output nobody reads is dropped beyond this, as a UART with no listener loses it.
constexpr std::size_t APP_BACKLOG_LIMIT = 4096;

[[noreturn]] void fail_errno(const std::string& what) {
    throw std::runtime_error(fmt::format("{}: {}", what, std::strerror(errno)));
}

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 3);
    for (std::uint8_t b : bytes) {
        if (!out.empty()) out.push_back(' ');
        out += fmt::format("{:02x}", b);
    }
    return out;
}

// Characters safe in a file name on every system; others become '_'.
std::string file_safe(const std::string& command) {
    std::string out;
    for (unsigned char c : command) {
        out.push_back(std::isalnum(c) || c == '-' || c == '_' ? static_cast<char>(c) : '_');
    }
    return out;
}

// Numbers continue after the highest one already in the folder, so no earlier image is replaced.
unsigned first_free_sequence(const fs::path& folder) {
    static const std::regex NUMBERED(R"((\d{1,9})-.*\.bin)");
    unsigned highest = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::smatch m;
        std::string name = entry.path().filename().string();
        if (std::regex_match(name, m, NUMBERED)) {
            highest = std::max(highest, static_cast<unsigned>(std::stoul(m[1].str())));
        }
    }
    return highest + 1;
}

class Simulator {
  public:
    explicit Simulator(SimOptions options)
        : _options(std::move(options)),
          _logger(tandrel::logging::get("ModuleSim")),
          _rx_pacer(_options.baud),
          _tx_pacer(_options.baud),
          _start(Clock::now()) {}

    ~Simulator() { unplug(); }

    int run() {
        // Paced bytes are ~87 us apart at 115200 baud: the default 50 us timer slack would add up.
        if (_options.baud) ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        setup_signals();
        open_pty();
        if (!_options.no_register) {
            fs::path folder = _options.ports_dir.value_or(tandrel::device::virtual_ports_folder());
            _registration = std::make_unique<tandrel::device::VirtualPortRegistration>(
                folder,
                tandrel::device::PortInfo{_port, _options.vid, _options.pid, _options.location});
        }
        if (_options.reset_trigger) _trigger_offset = trigger_size();
        _model = std::make_unique<ModuleModel>(_options.module, Clock::now());
        std::fputs((_port + "\n").c_str(), stdout);
        std::fflush(stdout);

        for (;;) {
            TimePoint now = Clock::now();
            if (!handle_signals(now)) break;
            poll_trigger(now);
            _model->advance(now);
            if (!drain_model()) break;
            if (!receive(now)) break;
            transmit(now);
            wait(Clock::now());
        }
        unplug();
        return 0;
    }

  private:
    void setup_signals() {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&set, sig);
        if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) fail_errno("sigprocmask");
        _signal_fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
        if (_signal_fd < 0) fail_errno("signalfd");
        std::signal(SIGPIPE, SIG_IGN);
    }

    void open_pty() {
        _master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (_master < 0) fail_errno("posix_openpt");
        if (::grantpt(_master) != 0 || ::unlockpt(_master) != 0) fail_errno("grantpt/unlockpt");
        char name[128];
        if (::ptsname_r(_master, name, sizeof name) != 0) fail_errno("ptsname");
        _port = name;
        // Our own slave descriptor stays open for life: without it the master would see a hang-up
        // each time a client closes the port. Raw at once, so nothing is echoed or translated
        // before the first client sets the line up.
        _slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (_slave < 0) fail_errno("open " + _port);
        termios tio{};
        if (::tcgetattr(_slave, &tio) != 0) fail_errno("tcgetattr");
        ::cfmakeraw(&tio);
        if (::tcsetattr(_slave, TCSANOW, &tio) != 0) fail_errno("tcsetattr");
        int flags = ::fcntl(_master, F_GETFL);
        if (flags < 0 || ::fcntl(_master, F_SETFL, flags | O_NONBLOCK) != 0) fail_errno("fcntl");
    }

    void unplug() {
        if (_registration) _registration->remove();
        _registration.reset();
        for (int* fd : {&_master, &_slave, &_signal_fd}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

    double elapsed(TimePoint now) const {
        return std::chrono::duration<double>(now - _start).count();
    }

    void trace(const char* direction, std::span<const std::uint8_t> bytes) {
        if (!_options.trace) return;
        fmt::print(stderr, "{:11.6f} {} {:5} {}\n", elapsed(Clock::now()), direction, bytes.size(),
                   hex(bytes));
    }

    void event(const std::string& text) {
        if (_options.trace) {
            fmt::print(stderr, "{:11.6f} -- {}\n", elapsed(Clock::now()), text);
        } else {
            _logger->debug("{}", text);
        }
    }

    // False when the simulator is to end.
    bool handle_signals(TimePoint now) {
        signalfd_siginfo info{};
        while (::read(_signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGUSR1) {
                reset(now, "SIGUSR1");
            } else {
                event(fmt::format("signal {}: unplugging", info.ssi_signo));
                return false;
            }
        }
        return true;
    }

    void reset(TimePoint now, const std::string& cause) {
        event("reset by " + cause);
        _model->reset(now);
        _tx.clear();
        _tx_pos = 0;
        drain_model();
    }

    std::uint64_t trigger_size() const {
        struct stat st {};
        if (::stat(_options.reset_trigger->c_str(), &st) != 0) return 0;
        return static_cast<std::uint64_t>(st.st_size);
    }

    // Each complete line appended to the trigger file is one reset.
    void poll_trigger(TimePoint now) {
        if (!_options.reset_trigger || now < _next_trigger_poll) return;
        _next_trigger_poll = now + TRIGGER_POLL;
        std::uint64_t size = trigger_size();
        if (size < _trigger_offset) _trigger_offset = 0;  // replaced by a new file
        if (size == _trigger_offset) return;
        std::ifstream in(*_options.reset_trigger, std::ios::binary);
        if (!in) return;
        in.seekg(static_cast<std::streamoff>(_trigger_offset));
        std::string added(static_cast<std::size_t>(size - _trigger_offset), '\0');
        in.read(added.data(), static_cast<std::streamsize>(added.size()));
        added.resize(static_cast<std::size_t>(in.gcount()));
        auto last = added.rfind('\n');
        if (last == std::string::npos) return;  // a line still being written
        _trigger_offset += last + 1;
        auto lines = std::count(added.begin(), added.begin() + static_cast<long>(last) + 1, '\n');
        reset(now, fmt::format("reset trigger ({} line{})", lines, lines == 1 ? "" : "s"));
    }

    // Moves what the model produced to the line and to disk. False once it has unplugged.
    bool drain_model() {
        for (auto& note : _model->take_notes()) event(note);
        for (auto& image : _model->take_images()) save_image(image);
        auto out = _model->take_output();
        if (_model->state() == ModuleModel::State::UNPLUGGED) return false;
        if (!out.empty()) {
            if ((_model->state() == ModuleModel::State::APPLICATION || _model->streaming()) &&
                _tx.size() - _tx_pos > APP_BACKLOG_LIMIT) {
                event(fmt::format("{} bytes of application output dropped: nobody reads them",
                                  out.size()));
            } else {
                _tx.insert(_tx.end(), out.begin(), out.end());
            }
        }
        return true;
    }

    void save_image(const ReceivedImage& image) {
        if (!_options.images_dir) return;
        std::string name = fmt::format("{:04}-{}.bin", _sequence++, file_safe(image.command));
        fs::path final_path = *_options.images_dir / name;
        fs::path tmp = *_options.images_dir / ("." + name + ".tmp");
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(image.data.data()),
                      static_cast<std::streamsize>(image.data.size()));
            out.flush();
            if (!out) {
                _logger->error("cannot write the received image {}", tmp.string());
                return;
            }
        }
        std::error_code ec;
        fs::rename(tmp, final_path, ec);  // atomic: a waiting test never sees half a file
        if (ec) {
            _logger->error("cannot store the received image {}: {}", final_path.string(),
                           ec.message());
            return;
        }
        event(fmt::format("stored {} ({} bytes)", final_path.string(), image.data.size()));
    }

    // Takes bytes off the line (no faster than the baud rate allows) and feeds them to the model.
    // False once the model has unplugged.
    bool receive(TimePoint now) {
        std::vector<std::uint8_t> buffer;
        std::size_t budget = RX_CHUNK;
        if (_rx_pacer.paced()) {
            int waiting = 0;
            if (::ioctl(_master, FIONREAD, &waiting) != 0) fail_errno("FIONREAD");
            _rx_backlog = 0;
            if (waiting <= 0) {
                _rx_busy = false;
                return true;
            }
            if (!_rx_busy) {
                _rx_pacer.start(now);
                _rx_busy = true;
            }
            std::size_t avail = std::min<std::size_t>(static_cast<std::size_t>(waiting), RX_CHUNK);
            budget = static_cast<std::size_t>(std::min<std::uint64_t>(_rx_pacer.due(now), avail));
            _rx_backlog = static_cast<std::size_t>(waiting) - budget;
            if (budget == 0) return true;
        }
        buffer.resize(budget);
        ssize_t n = ::read(_master, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) return true;
            fail_errno("read from the pseudo-terminal");
        }
        if (n == 0) return true;
        buffer.resize(static_cast<std::size_t>(n));
        _rx_pacer.consume(buffer.size());
        // A reply to these bytes starts when their last one arrived on the line, not when this
        // process got round to reading it: scheduling delays must not add to the line's time.
        if (_rx_pacer.paced()) {
            _reply_origin = std::min(now, _rx_pacer.due_at(0));
            // Everything waiting has been taken: the sender paused (for our answer, say), so its
            // next bytes start a new spell, never straight after these.
            if (_rx_backlog == 0) _rx_busy = false;
        }
        trace("rx", buffer);
        _model->receive(buffer, now);
        return drain_model();
    }

    void transmit(TimePoint now) {
        std::size_t pending = _tx.size() - _tx_pos;
        if (pending == 0) {
            _tx_busy = false;
            _tx.clear();
            _tx_pos = 0;
            return;
        }
        std::size_t count = pending;
        TimePoint origin = _reply_origin.value_or(now);
        _reply_origin.reset();
        if (_tx_pacer.paced()) {
            if (!_tx_busy) {
                _tx_pacer.start(origin);
                _tx_busy = true;
            }
            count = static_cast<std::size_t>(std::min<std::uint64_t>(_tx_pacer.due(now), pending));
            if (count == 0) return;
        }
        ssize_t n = ::write(_master, _tx.data() + _tx_pos, count);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) fail_errno("write to the pseudo-terminal");
            // The reader's buffer is full: wait until it takes bytes, then pace afresh.
            _tx_blocked = true;
            _tx_busy = false;
            return;
        }
        _tx_blocked = static_cast<std::size_t>(n) < count;
        if (_tx_blocked) _tx_busy = false;
        _tx_pacer.consume(static_cast<std::uint64_t>(n));
        trace("tx",
              std::span<const std::uint8_t>(_tx.data() + _tx_pos, static_cast<std::size_t>(n)));
        _tx_pos += static_cast<std::size_t>(n);
        // All sent: the next bytes start a new spell, unless the pacer finds the line still busy
        // with these (a pause in the module's output must stay a pause on the line).
        if (_tx_pos == _tx.size()) _tx_busy = false;
        if (_tx_pos > RX_CHUNK && _tx_pos * 2 > _tx.size()) {
            _tx.erase(_tx.begin(), _tx.begin() + static_cast<long>(_tx_pos));
            _tx_pos = 0;
        }
    }

    void wait(TimePoint now) {
        std::optional<TimePoint> deadline = _model->next_deadline();
        auto earliest = [&](TimePoint t) { deadline = deadline ? std::min(*deadline, t) : t; };
        if (_options.reset_trigger) earliest(_next_trigger_poll);

        short master_events = 0;
        if (_rx_pacer.paced() && _rx_backlog > 0) {
            earliest(_rx_pacer.due_at(std::min<std::size_t>(_rx_backlog, RX_CHUNK)));
        } else {
            master_events |= POLLIN;
        }
        std::size_t pending = _tx.size() - _tx_pos;
        if (pending > 0) {
            if (_tx_blocked || !_tx_pacer.paced()) {
                master_events |= POLLOUT;
            } else {
                earliest(
                    _tx_pacer.due_at(std::min<std::uint64_t>(pending, _tx_pacer.bytes_per_ms())));
            }
        }

        pollfd fds[2] = {{_signal_fd, POLLIN, 0}, {_master, master_events, 0}};
        timespec timeout{};
        timespec* timeout_ptr = nullptr;
        if (deadline) {
            auto ns = std::max<std::int64_t>(
                0, std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - now).count());
            timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            timeout_ptr = &timeout;
        }
        if (::ppoll(fds, 2, timeout_ptr, nullptr) < 0 && errno != EINTR) fail_errno("ppoll");
        if (fds[1].revents & POLLOUT) _tx_blocked = false;
    }

    SimOptions _options;
    tandrel::logging::Logger _logger;
    LinePacer _rx_pacer;
    LinePacer _tx_pacer;
    TimePoint _start;
    std::unique_ptr<ModuleModel> _model;
    std::unique_ptr<tandrel::device::VirtualPortRegistration> _registration;
    std::string _port;
    int _master = -1;
    int _slave = -1;
    int _signal_fd = -1;
    bool _rx_busy = false;
    std::size_t _rx_backlog = 0;
    std::optional<TimePoint> _reply_origin;
    bool _tx_busy = false;
    bool _tx_blocked = false;
    std::vector<std::uint8_t> _tx;
    std::size_t _tx_pos = 0;
    TimePoint _next_trigger_poll{};
    std::uint64_t _trigger_offset = 0;
    unsigned _sequence = 1;

  public:
    void set_first_sequence(unsigned sequence) { _sequence = sequence; }
};

}  // namespace
}  // namespace tandrel::sim

int main(int argc, char** argv) {
    tandrel::logging::setup();
    auto parsed = tandrel::sim::parse_options(argc, argv);
    if (!parsed.options) return parsed.exit_code;
    auto options = std::move(*parsed.options);

    // A crashed test harness must not leave a simulator holding its output pipe open.
    if (options.exit_with_parent) {
        pid_t parent = ::getppid();
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) return 0;
    }

    // Everything that can fail on the user's input fails here, before a port appears.
    unsigned first_sequence = 1;
    if (options.images_dir) {
        std::error_code ec;
        fs::create_directories(*options.images_dir, ec);
        if (ec || !fs::is_directory(*options.images_dir)) {
            fmt::print(stderr, "--images: cannot create the folder {}: {}\n",
                       options.images_dir->string(), ec ? ec.message() : "not a folder");
            return 2;
        }
        first_sequence = tandrel::sim::first_free_sequence(*options.images_dir);
    }

    if (!options.no_register) {
        fs::path folder = options.ports_dir.value_or(tandrel::device::virtual_ports_folder());
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec || !fs::is_directory(folder)) {
            fmt::print(stderr, "--ports-dir: cannot create the folder {}: {}\n", folder.string(),
                       ec ? ec.message() : "not a folder");
            return 2;
        }
    }

    try {
        tandrel::sim::Simulator simulator(std::move(options));
        simulator.set_first_sequence(first_sequence);
        return simulator.run();
    } catch (const std::exception& e) {
        tandrel::logging::get("ModuleSim")->error("{}", e.what());
        return 1;
    }
}
