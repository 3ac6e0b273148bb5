// Idle CPU of the application: the window connected to module_sim and left alone (the worker
// holds the bootloader, about one keep-alive a second), then disconnected with the live device
// refresh running. CPU time is the process's own (all threads), the simulator's is not counted.
// Usage: bench_worker_idle [SECONDS]   (default 30 per phase; runs offscreen)
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>

#include "app/shell/main_window.h"
#include "sim/sim_process.h"
#include "tests/support/process_runner.h"
#include "ui_main.h"

using tandrel::app::MainWindow;
using tandrel::app::UiState;

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

bool run_until(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeout_ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return true;
}

// Runs the event loop for `seconds` and returns the CPU share of one core, in percent.
double idle_share(int seconds) {
    const double cpu0 = cpu_seconds();
    QElapsedTimer wall;
    wall.start();
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    return 100.0 * (cpu_seconds() - cpu0) / (wall.elapsed() / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    tandrel::test::TempDir ports, sysfs;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("TANDREL_VIRTUAL_PORTS", QByteArray::fromStdString(ports.path()));
    qputenv("TANDREL_SYSFS_ROOT", QByteArray::fromStdString(sysfs.path()));
    QApplication app(argc, argv);
    MainWindow w;
    w.show();

    tandrel::sim::SimProcess sim({}, ports.path());
    // The live refresh lists the simulator; pick it like a user would.
    const QString port = QString::fromStdString(sim.port());
    if (!run_until([&] { return w._connected_device_list.contains(std::optional(port)); }, 10000)) {
        fmt::print(stderr, "the simulated module was never listed\n");
        return 1;
    }
    w._ui->comboBoxSerialDevice->setCurrentIndex(
        static_cast<int>(w._connected_device_list.indexOf(std::optional(port))));
    w._ui->btnConnect->click();
    if (!run_until([&] { return w.session().state() == UiState::CONNECTED; }, 15000)) {
        fmt::print(stderr, "no connection to the simulated module\n");
        return 1;
    }
    const double connected = idle_share(seconds);
    fmt::print("connected, idle:               {:5.2f} % of one core over {} s (goal < 1 %)\n",
               connected, seconds);

    w._ui->btnConnect->click();
    if (!run_until([&] { return w.session().state() == UiState::DISCONNECTED; }, 5000)) {
        fmt::print(stderr, "the disconnect did not end\n");
        return 1;
    }
    const double disconnected = idle_share(seconds);
    fmt::print("disconnected, live refresh on: {:5.2f} % of one core over {} s (goal < 1 %)\n",
               disconnected, seconds);
    w.close();
    return connected < 1.0 && disconnected < 1.0 ? 0 : 2;
}
