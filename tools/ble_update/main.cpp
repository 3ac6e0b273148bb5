// ble_update: programs the firmware of a Corvane device's BLE adapter over VELQA.
#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <filesystem>
#include <string>
#include <thread>

#include <QCoreApplication>

#include "engine/records.h"
#include "engine/unit.h"
#include "tools/ble/adapter_ports.h"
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

// --record: the run of the whole unit through the engine, so its record is the one every front
// end writes. A Corvane's module (interface 0 of the same device) is read first, so the record
// names the unit; the image is read once and what is recorded is the digest of the bytes sent.
[[noreturn]] void update_and_record(const Options& options, const std::string& port,
                                    const std::function<void(std::string_view)>& say) {
    namespace engine = tandrel::engine;
    const auto lister = tandrel::device::system_port_lister();
    engine::UnitPorts ports;
    ports.adapter_port = port;
    ports.module_port = tandrel::ble::paired_module_port(*lister, port);
    ports.kind = ports.module_port.empty() ? &engine::BLE_ADAPTER : &engine::CORVANE_MODULE;
    if (ports.module_port.empty())
        tandrel::cli::err("The module of this Corvane is not listed beside " + port +
                          ": the record names no module.\n");

    engine::Job job;
    try {
        engine::JobRequest request;
        request.ble_image = engine::ImageChoice{options.image, {}, "file"};
        job = engine::prepare_job(request);
    } catch (const engine::JobError& e) {
        finish(1, std::string(e.what()) + "\n");
    }

    engine::UnitSettings settings;
    settings.ports = lister;
    settings.progress_interval = std::chrono::milliseconds(0);
    engine::UnitMessages messages;
    messages.ble_output = say;
    engine::Unit unit(ports, settings, [&options](const engine::Event& e) {
        if (!options.json) return;
        const std::string line = engine::event_json(e);
        if (!line.empty()) out(line + "\n");
    }, messages);

    // An interrupt stops the run and waits for its record, so a cancelled run is kept too.
    std::stop_source stop;
    std::atomic<bool> recorded{false};
    const tandrel::cli::ScopedInterruptCleanup stop_update([&] {
        stop.request_stop();
        const auto until = std::chrono::steady_clock::now() + STOP_WAIT;
        while (!recorded && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    engine::Event result;
    {
        const tandrel::cli::InterruptibleWork work;
        result = engine::run_job(unit, job, stop.get_token());
        const engine::RecordWriter writer({"ble_update", {}, {}, {}, {}});
        const engine::RecordOutcome outcome = writer.write(result);
        if (!outcome.recorded)
            tandrel::cli::err("The run could not be recorded: " + outcome.message.toStdString() +
                              "\n");
        recorded = true;
    }
    if (result.result != engine::Result::PASS)
        finish(1, "\nBLE update failed: " + result.error() + "\n");
    finish(0);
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
    const auto say = [json = options.json](std::string_view text) {
        json ? tandrel::cli::err(text) : out(text);
    };
    if (options.record) update_and_record(options, port, say);

    // 3. The update; progress on standard output, the adapter's answers shown decoded. With
    //    --json standard output carries only the station's JSON lines, the rest goes to stderr.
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
    try {
        const tandrel::cli::InterruptibleWork work;
        update.run();
    } catch (const std::exception& e) {
        // 4. Failure: the reason on standard error, status 1.
        if (options.json) {
            event.result = tandrel::station::Result::FAIL;
            event.error = e.what();
            print(tandrel::station::EventKind::RESULT);
        }
        finish(1, std::string("\nBLE update failed: ") + e.what() + "\n");
    }
    if (options.json) {
        event.step.clear();
        print(tandrel::station::EventKind::RESULT);
    }
    // 5. Success only once the adapter's final answer has arrived.
    finish(0);
}
