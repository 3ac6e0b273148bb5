// Programs a 1 MiB image into module_sim at 115200 baud from the window's Update tab and with the
// command-line updater in the same run, and compares both with the line's XMODEM limit. Both are
// timed the same way: from the connect (capture, queries) to the end of the transfer.
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonObject>
#include <QLineEdit>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "app/background_processes/serial_worker.h"
#include "app/shell/main_window.h"
#include "app/update_tab/network_info_mode.h"
#include "sim/sim_process.h"
#include "tests/support/process_runner.h"
#include "ui_main.h"

using namespace std::chrono_literals;
using tandrel::app::SerialWorker;

namespace {

// Serves events (without spinning) until `done` holds or the time is up.
template <typename Done>
void serve_until(Done done, std::chrono::milliseconds limit = 10min) {
    // Runs a nested event loop and tests `done` every 20 ms. It returns the same way on success
    // and on timeout, so callers must check the outcome themselves.
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    poll.start(20);
    // With the loop as receiver, a timer still pending when this function returns is dropped along
    // with it.
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    // Testing first avoids a wait of one poll interval when the condition already holds.
    if (!done()) loop.exec();
}

constexpr std::size_t IMAGE_SIZE = 1024 * 1024;
constexpr double BAUD = 115200;
// 10 bits per byte on the line; 128 payload bytes in each 133-byte block and its 1-byte ACK.
constexpr double XMODEM_LIMIT = BAUD / 10.0 * 128.0 / 134.0;

// The time of a 1 MiB update, or nothing when it did not complete.
std::optional<double> window_seconds(const std::string& image, const std::string& ports) {
    // The simulator puts its port in the same directory that the lister below searches.
    tandrel::sim::SimProcess sim({"--baud", "115200"}, ports);
    tandrel::app::MainWindow window;
    tandrel::device::ModuleUpdateEnvironment env;
    env.ports = std::make_shared<tandrel::device::VirtualPortLister>(ports);
    env.load_d2xx = [] { return std::shared_ptr<tandrel::device::D2xx>(); };
    auto* worker = new SerialWorker(&window, env);
    QObject::connect(worker, &SerialWorker::update_begin, &window.update_tab(),
                     &tandrel::app::UpdateTabController::update_begin);
    QObject::connect(worker, &SerialWorker::update_step_begin, &window.update_tab(),
                     &tandrel::app::UpdateTabController::update_step_begin);
    // The lambda converts the signed count to the unsigned one the tab takes; the window as
    // context makes it run in the window's thread.
    QObject::connect(worker, &SerialWorker::update_progress, &window,
                     [&window](qint64 n) { window.update_tab().update_progress(quint64(n)); });
    QObject::connect(worker, &SerialWorker::update_complete, &window.update_tab(),
                     &tandrel::app::UpdateTabController::update_complete);
    // Set only by the completion signal, which tells a finished update from a wait that ended
    // because the worker stopped or time ran out.
    bool completed = false;
    QObject::connect(worker, &SerialWorker::update_complete, &window, [&] { completed = true; });
    worker->start();
    QJsonObject detail;
    detail.insert("ChipType", "Module");
    // Started before the connect, so capture and queries count, as they do in the updater's run.
    QElapsedTimer clock;
    clock.start();
    worker->connect_device(QString::fromStdString(sim.port()), detail);
    // A worker that ends early also stops the wait, which would otherwise last the full ten
    // minutes.
    serve_until([&] {
        return worker->state() == SerialWorker::SerialState::HOLD_BOOTLOADER ||
               !worker->isRunning();
    });
    window.session().adopt_worker(worker);
    window.set_ui_state(tandrel::app::UiState::CONNECTED);
    // The enum value serves as the index, so the combo box entries must keep the enum's order.
    window._ui->networkInfoModeComboBox->setCurrentIndex(tandrel::app::SKIP);
    window._ui->lineEditUserApp->setText(QString::fromStdString(image));
    window.update_tab().perform_update();
    // Relies on perform_update() having entered PROGRAMMING before it returns; otherwise the wait
    // would end at once.
    serve_until([&] {
        return window.session().state() != tandrel::app::UiState::PROGRAMMING ||
               !worker->isRunning();
    });
    // Taken before the shutdown, which is not part of the update.
    const double seconds = clock.nsecsElapsed() / 1e9;
    worker->shutdown();
    if (!completed) {
        std::fprintf(stderr, "the window's update did not complete\n");
        return std::nullopt;
    }
    return seconds;
}

std::optional<double> updater_seconds(const std::string& image, const std::string& ports) {
    tandrel::sim::SimProcess sim({"--baud", "115200"}, ports);
    tandrel::test::ProcessOptions options;
    options.timeout = 10min;
    // Covers the whole life of the updater process, its start and exit included.
    QElapsedTimer clock;
    clock.start();
    const auto result =
        tandrel::test::run_process(TANDREL_UPDATER_PATH, {"-p", sim.port(), "-u", image}, options);
    const double seconds = clock.nsecsElapsed() / 1e9;
    // Both are needed: the exit code means something only if the process exited by itself.
    if (!result.exited || result.exit_code != 0) {
        std::fprintf(stderr, "updater failed: %s\n", result.err.c_str());
        return std::nullopt;
    }
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    tandrel::test::TempDir home("tandrel-bench-update");
    for (const char* sub : {"config", "state", "tmp", "runtime", "ports"})
        std::filesystem::create_directories(home.file(sub));
    // The XDG rules want the runtime directory open to its owner alone (mode 0700).
    std::filesystem::permissions(home.file("runtime"), std::filesystem::perms::owner_all);
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", home.file("config").c_str(), 1);
    setenv("XDG_STATE_HOME", home.file("state").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home.file("runtime").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);

    const std::string image = home.file("image.bin");
    {
        // The inner block closes the stream, so the image is fully on disk before either run reads
        // it.
        std::ofstream out(image, std::ios::binary);
        // Since 31 is odd, every 256 bytes hold each byte value once: 7, 38, 69 and so on.
        for (std::size_t i = 0; i < IMAGE_SIZE; ++i) out.put(char((i * 31 + 7) & 0xff));
    }
    // One after the other, so the two runs do not compete for the processor.
    const std::optional<double> gui_run = window_seconds(image, home.file("ports"));
    const std::optional<double> cli_run = updater_seconds(image, home.file("ports"));
    if (!gui_run || !cli_run) return 1;  // a failed run has no rate to compare
    const double gui = *gui_run;
    const double cli = *cli_run;
    // The limit is about 11004 bytes/s, or 95.3 s for the image; a run of 100 s gives 0.953.
    const double gui_fraction = IMAGE_SIZE / gui / XMODEM_LIMIT;
    const double cli_fraction = IMAGE_SIZE / cli / XMODEM_LIMIT;
    std::printf("1 MiB at 115200 baud, XMODEM limit %.0f B/s\n", XMODEM_LIMIT);
    std::printf("window : %7.2f s  %.3f of the limit\n", gui, gui_fraction);
    std::printf("updater: %7.2f s  %.3f of the limit\n", cli, cli_fraction);
    // Size and limit cancel out, leaving updater time over window time: 97 s against 100 s gives
    // 0.97. The figure is only printed and does not affect the exit code.
    std::printf("window / updater: %.3f (goal >= 0.97)\n", gui_fraction / cli_fraction);
    return 0;
}
