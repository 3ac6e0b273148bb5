// Connect at the wire's pace: the window's Connect (click to "Connected - Ready", an empty log)
// and `updater -i` against the bootloader's own exchange (U and its greeting, i and the ID, g and
// the code) on the same module_sim paced at 115200 baud, measured side by side in one run. The
// module is reset before every round, so each one starts from the greeting.
// Goals: connect <= 0.7 s, `updater -i` <= 0.2 s. The machine may be loaded: the ratios to the
// bare exchange, taken in the same rounds, are the figures to compare between runs.
// Usage: bench_connect [ROUNDS]
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <QApplication>
#include <QElapsedTimer>

#include "app/shell/main_window.h"
#include "sim/sim_process.h"
#include "tests/support/process_runner.h"
#include "tools/device/serial_port.h"
#include "ui_main.h"

using namespace std::chrono_literals;
using tandrel::app::MainWindow;
using tandrel::app::UiState;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

bool run_until(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeout_ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Reads until `marker` has arrived; false on time-out.
bool read_until(tandrel::device::SerialPort& port, std::string_view marker) {
    std::string seen;
    const auto deadline = Clock::now() + 3s;
    while (seen.find(marker) == std::string::npos) {
        if (Clock::now() > deadline) return false;
        auto bytes = port.read_within(100ms);
        seen.append(bytes.begin(), bytes.end());
    }
    return true;
}

// The exchange alone, knowing what the module answers: no time-outs, no pauses.
double bare_exchange(const std::string& path, const std::string& id, const std::string& code) {
    tandrel::device::SerialPort port;
    port.open(path, 115200);
    const auto t0 = Clock::now();
    port.write(std::string_view("U"));
    if (!read_until(port, "Autobaud locked\r\n")) throw std::runtime_error("no greeting");
    port.write(std::string_view("i"));
    if (!read_until(port, id + "\r\n")) throw std::runtime_error("no ID");
    port.write(std::string_view("g"));
    if (!read_until(port, code + "\r\n")) throw std::runtime_error("no registration code");
    const double s = seconds_since(t0);
    port.close();
    return s;
}

// Back to a module waiting for its autobaud character.
void reset(tandrel::sim::SimProcess& sim) {
    sim.signal(SIGUSR1);
    std::this_thread::sleep_for(100ms);
}

}  // namespace

int main(int argc, char** argv) try {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    tandrel::test::TempDir home, ports, sysfs;
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", home.file("config").c_str(), 1);
    setenv("XDG_DATA_HOME", home.file("data").c_str(), 1);
    setenv("XDG_STATE_HOME", home.file("state").c_str(), 1);
    setenv("XDG_CACHE_HOME", home.file("cache").c_str(), 1);
    std::filesystem::create_directories(home.file("runtime"));
    std::filesystem::permissions(home.file("runtime"), std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", home.file("runtime").c_str(), 1);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("TANDREL_VIRTUAL_PORTS", QByteArray::fromStdString(ports.path()));
    qputenv("TANDREL_SYSFS_ROOT", QByteArray::fromStdString(sysfs.path()));
    QApplication app(argc, argv);
    MainWindow w;
    w.show();

    const std::string id = "3a00f2c41b", code = "ZK7Q2M9D4X8B1N6V3C5T0W2H8";
    tandrel::sim::SimProcess sim({"--baud", "115200", "--id", id, "--regcode", code}, ports.path());
    const QString port = QString::fromStdString(sim.port());
    if (!run_until([&] { return w._connected_device_list.contains(std::optional(port)); }, 10000)) {
        fmt::print(stderr, "the simulated module was never listed\n");
        return 1;
    }
    w._ui->comboBoxSerialDevice->setCurrentIndex(
        static_cast<int>(w._connected_device_list.indexOf(std::optional(port))));

    std::vector<double> bare, window, updater;
    for (int round = 0; round < rounds; ++round) {
        reset(sim);
        bare.push_back(bare_exchange(sim.port(), id, code));

        reset(sim);
        auto t0 = Clock::now();
        w._ui->btnConnect->click();
        if (!run_until([&] { return w.session().state() == UiState::CONNECTED; }, 15000)) {
            fmt::print(stderr, "no connection to the simulated module\n");
            return 1;
        }
        window.push_back(seconds_since(t0));
        w._ui->btnConnect->click();
        if (!run_until([&] { return w.session().state() == UiState::DISCONNECTED; }, 5000)) {
            fmt::print(stderr, "the disconnect did not end\n");
            return 1;
        }

        reset(sim);
        t0 = Clock::now();
        auto r = tandrel::test::run_process(TANDREL_UPDATER_PATH, {"-p", sim.port(), "-i"});
        updater.push_back(seconds_since(t0));
        if (!r.exited || r.exit_code != 0 || r.out.find(id) == std::string::npos) {
            fmt::print(stderr, "updater -i failed: {}{}\n", r.out, r.err);
            return 1;
        }
    }
    const double b = median(bare), c = median(window), u = median(updater);
    fmt::print("module_sim at 115200 baud, fresh greeting each round, median of {} rounds\n",
               rounds);
    fmt::print("  bare exchange (U, i, g):       {:6.1f} ms\n", b * 1000);
    fmt::print(
        "  window connect, empty log:     {:6.1f} ms  x{:.1f} the exchange (goal <= 700 ms)\n",
        c * 1000, c / b);
    fmt::print(
        "  updater -i (whole process):    {:6.1f} ms  x{:.1f} the exchange (goal <= 200 ms)\n",
        u * 1000, u / b);
    const bool ok = c <= 0.7 && u <= 0.2;
    fmt::print("  {}\n", ok ? "all goals met" : "GOAL MISSED");
    w.close();
    return ok ? 0 : 1;
} catch (const std::exception& e) {
    fmt::print(stderr, "bench_connect: {}\n", e.what());
    return 1;
}
