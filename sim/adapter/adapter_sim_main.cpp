// adapter_sim: a Corvane BLE adapter behind a pseudo-terminal. The protocol and the faults live
// in Adapter, pacing in Line; this file plugs the device in (pseudo-terminal, registration, the
// optional module half) and unplugs it on a signal or a simulated unplug.
#include <fcntl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "common/logging.h"
#include "sim/adapter/adapter.h"
#include "sim/adapter/adapter_options.h"
#include "sim/adapter/line.h"
#include "sim/sim_process.h"
#include "tools/device/catalogue.h"
#include "tools/device/port_enumeration.h"

namespace {

using namespace tandrel::sim;

[[noreturn]] void fail_errno(const std::string& what) {
    throw std::runtime_error(fmt::format("{}: {}", what, std::strerror(errno)));
}

// The module's interface sits beside the adapter's on the same USB device.
std::string module_location(const std::string& adapter_location) {
    const auto colon = adapter_location.rfind(':');
    const std::string device =
        colon == std::string::npos ? adapter_location : adapter_location.substr(0, colon);
    return device + ":1.0";
}

struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;
    ~Pty() {
        for (int fd : {master, slave})
            if (fd >= 0) ::close(fd);
    }
};

void open_pty(Pty& pty) {
    pty.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.master < 0) fail_errno("posix_openpt");
    if (::grantpt(pty.master) != 0 || ::unlockpt(pty.master) != 0) fail_errno("grantpt/unlockpt");
    char name[128];
    if (::ptsname_r(pty.master, name, sizeof name) != 0) fail_errno("ptsname");
    pty.path = name;
    // Our own slave descriptor keeps the line up between clients, and makes it raw before the
    // first one arrives.
    pty.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.slave < 0) fail_errno("open " + pty.path);
    termios tio{};
    if (::tcgetattr(pty.slave, &tio) != 0) fail_errno("tcgetattr");
    ::cfmakeraw(&tio);
    if (::tcsetattr(pty.slave, TCSANOW, &tio) != 0) fail_errno("tcsetattr");
}

int run(const AdapterSimOptions& options) {
    if (options.baud) ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    Pty pty;
    open_pty(pty);
    const auto folder = options.ports_dir.value_or(tandrel::device::virtual_ports_folder());

    std::unique_ptr<SimProcess> module;
    if (options.also_module) {
        module = std::make_unique<SimProcess>(
            std::vector<std::string>{"--device", "corvane", "--location",
                                     module_location(options.location)},
            folder);
    }
    std::unique_ptr<tandrel::device::VirtualPortRegistration> registration;
    if (!options.no_register) {
        registration = std::make_unique<tandrel::device::VirtualPortRegistration>(
            folder,
            tandrel::device::PortInfo{pty.path, tandrel::device::DEV_CORVANE_BT.VID,
                                      tandrel::device::DEV_CORVANE_BT.PID, options.location});
    }
    std::fputs((pty.path + "\n").c_str(), stdout);
    if (module) std::fputs((module->port() + "\n").c_str(), stdout);
    std::fflush(stdout);

    asio::io_context io(1);
    asio::signal_set unplug_signals(io, SIGINT, SIGTERM, SIGHUP);
    unplug_signals.async_wait([&io](const std::error_code& ec, int) {
        if (!ec) io.stop();
    });
    Line line(io, pty.master, options.baud, options.trace);
    pty.master = -1;  // the line owns it now
    Adapter adapter(
        io, options.adapter, [&line](std::span<const std::uint8_t> b) { line.write(b); },
        [&io] { io.stop(); });
    line.on_receive = [&adapter](std::span<const std::uint8_t> b) { adapter.receive(b); };
    // A task that fails ends the simulator with its reason: a detached task's exception would
    // vanish and leave a device that no longer answers.
    int status = 0;
    auto report = [&io, &status](const char* task) {
        return [&io, &status, task](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& error) {
                fmt::print(stderr, "adapter_sim: {}: {}\n", task, error.what());
            } catch (...) {
                fmt::print(stderr, "adapter_sim: {}: unknown error\n", task);
            }
            status = 1;
            io.stop();
        };
    };
    asio::co_spawn(io, line.read_loop(), report("line reader"));
    asio::co_spawn(io, line.write_loop(), report("line writer"));
    asio::co_spawn(io, adapter.run(), report("adapter"));
    io.run();

    // Unplug: unregistered first, so nobody picks a port that is about to vanish.
    if (registration) registration->remove();
    line.close();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    tandrel::logging::setup();
    auto parsed = parse_adapter_options(argc, argv);
    if (!parsed.options) return parsed.exit_code;
    if (parsed.options->exit_with_parent) {
        const pid_t parent = ::getppid();
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) return 0;
    }
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return run(*parsed.options);
    } catch (const std::exception& e) {
        fmt::print(stderr, "adapter_sim: {}\n", e.what());
        return 1;
    }
}
