// ble_update: programs the firmware of a Corvane device's BLE adapter over VELQA.
#include <chrono>
#include <exception>
#include <optional>
#include <filesystem>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QSysInfo>

#include "tools/ble/adapter_ports.h"
#include "history/history_sync.h"
#include "tools/ble/ble_update.h"
#include "common/logging.h"
#include "tools/ble_update/options.h"
#include "tools/cli/console.h"
#include "tools/device/errors.h"
#include "tools/device/port_enumeration.h"
#include "station/events.h"

using namespace tandrel::ble_update;
using tandrel::cli::finish;
using tandrel::cli::out;

namespace {

// Ctrl-C waits this long for the update to send its abort and close the port.
constexpr std::chrono::milliseconds STOP_WAIT{1500};

// -p (with -w: once it exists), else with -d the first adapter present, else the next one
// plugged in.
std::string choose_port(const Options& options) {
    const auto stop = tandrel::cli::interrupt_token();
    if (options.port_given()) {
        if (options.wait) {
            out("Waiting for serial port " + options.port + "\n");
            while (!std::filesystem::exists(options.port)) {
                if (stop.stop_requested()) finish(0);
                std::this_thread::sleep_for(tandrel::ble::ADAPTER_POLL);
            }
        }
        return options.port;
    }
    const auto lister = tandrel::device::system_port_lister();
    if (options.default_port) {
        const auto present = tandrel::ble::adapter_ports(*lister);
        if (present.empty()) {
            finish(1,
                   "No Corvane BLE adapter found. Plug the device in, or name its port with "
                   "-p.\n");
        }
        return present.front();
    }
    // The ports present are taken before the prompt: one plugged in as it shows is new.
    auto known = tandrel::ble::adapter_ports(*lister);
    out("Please connect/reconnect the Corvane device ");
    try {
        std::string port = tandrel::ble::wait_for_new_adapter(*lister, out, stop,
                                                              tandrel::ble::ADAPTER_POLL,
                                                              std::move(known));
        out("\n");
        return port;
    } catch (const tandrel::device::CancelledError&) {
        finish(0);
    }
}

// --record: the run into the unit history; a history that cannot take it says so and the
// run is kept beside it, the update's own result stands.
void record_run(const Options& options, const std::string& port, const QDateTime& started,
                const std::string& error) {
    if (!options.record) return;
    tandrel::history::Run run =
        tandrel::history::tool_run("ble_update", QString::fromStdString(port), started, error);
    run.images = {tandrel::history::describe_file("BLE firmware",
                                                  QString::fromStdString(options.image))};
    const QString message = tandrel::history::record_here(run);
    if (!message.isEmpty()) tandrel::cli::err("The run could not be recorded: " + message.toStdString() + "\n");
}

}  // namespace

int main(int argc, char** argv) {
    // 1. Diagnostics; Ctrl-C, SIGTERM and a broken pipe stop the update cleanly (abort packet,
    // port closed); cut short, it says "Interrupted" and ends with 130.
    tandrel::logging::setup();
    tandrel::cli::install_interrupt_handler();

    // 2. Options and the adapter's port.
    const Options options = parse_options(argc, argv);
    // Qt SQL loads its drivers through the application object.
    std::optional<QCoreApplication> application;
    if (options.record) application.emplace(argc, argv);
    const std::string port = choose_port(options);
    const auto note = options.json ? tandrel::cli::err : out;
    note("Using BLE adapter on " + port + "\n");
    note("Programming " + options.image + " ...\n");

    // 3. The update; progress on standard output, the adapter's answers shown decoded. With
    //    --json standard output carries only the station's JSON lines, the rest goes to stderr.
    const auto say = [json = options.json](std::string_view text) {
        json ? tandrel::cli::err(text) : out(text);
    };
    tandrel::station::Event event;
    event.port = port;
    event.step = "BLE image";
    const auto started = std::chrono::steady_clock::now();
    const auto print = [&event, &started](tandrel::station::EventKind kind) {
        event.kind = kind;
        event.time = std::chrono::system_clock::now();
        event.duration_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        out(tandrel::station::event_json(event) + "\n");
    };
    tandrel::ble::BleUpdateCallbacks callbacks;
    callbacks.output = say;
    callbacks.answer = [say](std::string_view which, std::string_view text) {
        say(std::string(which == "final" ? "Adapter's final answer: "
                                         : "Adapter's answer to the update command: ") +
            std::string(text) + "\n");
    };
    if (options.json) {
        callbacks.step_begin = [&](std::uint64_t size) {
            event.total = size;
            print(tandrel::station::EventKind::STEP);
        };
        callbacks.progress = [&](std::uint64_t sent) {
            event.done = sent;
            print(tandrel::station::EventKind::PROGRESS);
        };
    }
    tandrel::ble::BleUpdate update(port, options.image, callbacks);
    const tandrel::cli::ScopedInterruptCleanup stop_update([&update] {
        update.stop();
        update.wait_finished(STOP_WAIT);
    });
    const QDateTime record_started = QDateTime::currentDateTimeUtc();
    try {
        const tandrel::cli::InterruptibleWork work;
        update.run();
    } catch (const std::exception& e) {
        // 4. Failure: the reason on standard error, status 1.
        record_run(options, port, record_started, e.what());
        if (options.json) {
            event.result = tandrel::station::Result::FAIL;
            event.error = e.what();
            print(tandrel::station::EventKind::RESULT);
        }
        finish(1, std::string("\nBLE update failed: ") + e.what() + "\n");
    }
    record_run(options, port, record_started, {});
    if (options.json) {
        event.step.clear();
        print(tandrel::station::EventKind::RESULT);
    }
    // 5. Success only once the adapter's final answer has arrived.
    finish(0);
}
