// Figures of the desktop window against its goals:
//  1. start to first paint of the main window (goal < 0.3 s), measured from the start of main()
//     to the first paint event of the window, in a fresh process;
//  2. resident memory once the window is painted (goal < 80 MB);
//  3. CPU time of one discovery pass on this machine's ports, and what the live refresh (one pass
//     every 2 s) costs as a share of one core (goal < 0.1 %).
// Runs on the offscreen platform unless a display is given. Usage: bench_app [DISCOVERY_PASSES]
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>

#include "app/background_processes/usb_detector_worker.h"
#include "app/connection/hotplug_fingerprint.h"
#include "app/shell/main_window.h"
#include "app/shell/theme.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double REFRESH_INTERVAL_S = 2.0;

double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 10, '\n');
    }
    return -1;
}

class FirstPaint : public QObject {
  public:
    bool painted = false;
    Clock::time_point at;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint && !painted) {
            painted = true;
            at = Clock::now();
        }
        return false;
    }
};

}  // namespace

int main(int argc, char* argv[]) {
    const auto t0 = Clock::now();
    const int passes = argc > 1 ? std::atoi(argv[1]) : 200;
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // Private settings, activity file and simulated-port folder: the figures never depend on,
    // nor change, the user's files.
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
    qputenv("XDG_STATE_HOME", home.filePath("state").toUtf8());
    qputenv("TANDREL_VIRTUAL_PORTS", home.filePath("ports").toUtf8());

    QApplication app(argc, argv);
    const auto t_app = Clock::now();
    tandrel::app::ThemeWatcher theme;
    theme.apply_automatic();
    const auto t_theme = Clock::now();
    FirstPaint probe;
    auto* window = new tandrel::app::MainWindow;
    const auto t_window = Clock::now();
    window->installEventFilter(&probe);
    for (QWidget* w : window->findChildren<QWidget*>()) w->installEventFilter(&probe);
    window->show();
    QElapsedTimer wait;
    wait.start();
    while (!probe.painted && wait.elapsed() < 10000) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    if (!probe.painted) {
        fmt::print("start to first paint: no paint event within 10 s\n");
        return 1;
    }
    const double first_paint_s = std::chrono::duration<double>(probe.at - t0).count();
    auto ms = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double, std::milli>(b - a).count();
    };
    fmt::print("start to first paint:       {:8.3f} s   (goal < 0.3 s)\n", first_paint_s);
    fmt::print(
        "  application object {:.0f} ms, theme {:.0f} ms, window {:.0f} ms, to paint {:.0f} ms\n",
        ms(t0, t_app), ms(t_app, t_theme), ms(t_theme, t_window), ms(t_window, probe.at));
    fmt::print("resident memory after start: {:7.1f} MB  (goal < 80 MB)\n", rss_kib() / 1024.0);

    // Discovery passes one after another, each a thread of its own as the window runs them.
    int done = 0;
    const double cpu0 = cpu_seconds();
    const auto w0 = Clock::now();
    for (int i = 0; i < passes; ++i) {
        tandrel::app::USBZentrikDetectorWorker worker;
        QObject::connect(&worker, &tandrel::app::USBZentrikDetectorWorker::found_devices,
                         [&done](const QString&) { ++done; });
        worker.start();
        worker.wait();
    }
    QApplication::processEvents();
    const double cpu_per_pass = (cpu_seconds() - cpu0) / passes;
    const double wall_per_pass = std::chrono::duration<double>(Clock::now() - w0).count() / passes;
    fmt::print("discovery pass ({} passes, {} delivered): {:.3f} ms CPU, {:.3f} ms wall\n", passes,
               done, cpu_per_pass * 1e3, wall_per_pass * 1e3);
    fmt::print("discovery every {:.0f} s: {:.4f} % of one core\n", REFRESH_INTERVAL_S,
               cpu_per_pass / REFRESH_INTERVAL_S * 100.0);

    // What the idle window does every tick: compare the port folders' fingerprint.
    const int checks = 10000;
    const double cpu1 = cpu_seconds();
    QByteArray last;
    for (int i = 0; i < checks; ++i) last = tandrel::app::hotplug_fingerprint();
    const double cpu_per_check = (cpu_seconds() - cpu1) / checks;
    // Per 30 s: 15 ticks, one full pass (the safety pass), fingerprints on the others.
    const double idle = (cpu_per_pass + 15 * cpu_per_check) / 30.0;
    fmt::print("hot-plug check when nothing changed: {:.4f} ms CPU\n", cpu_per_check * 1e3);
    fmt::print(
        "live refresh while idle (a check every {:.0f} s, a full pass every 30 s): "
        "{:.4f} % of one core (goal < 0.1 %)\n",
        REFRESH_INTERVAL_S, idle * 100.0);
    window->close();
    delete window;
    return 0;
}
