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
#include "common/logging.h"
#include "tools/ble_update/options.h"
#include "tools/cli/console.h"
#include "tools/device/errors.h"
#include "tools/device/image_file.h"
#include "tools/device/port_enumeration.h"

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

// The update as every front end runs it: the engine's unit, its events (the --json lines are the
// engine's, as the station's are) and its wording of a failure. The image is read once and what is
// sent is those bytes. With --record the Corvane's module (interface 0 of the same device) is
// read first so that the record names the unit, and the run is written to the history.
[[noreturn]] void update(const Options& options, const std::string& port,
                         const std::function<void(std::string_view)>& say) {
    namespace engine = tandrel::engine;
    const auto lister = tandrel::device::system_port_lister();
    engine::UnitPorts ports;
    ports.adapter_port = port;
    ports.kind = &engine::BLE_ADAPTER;
    // The slot is the adapter's USB location without the interface, as the station names it.
    for (const auto& listed : lister->list_ports())
        if (listed.device == port && listed.location)
            ports.slot = listed.location->substr(0, listed.location->find(':'));
    if (options.record) {
        ports.module_port = tandrel::ble::paired_module_port(*lister, port);
        if (!ports.module_port.empty())
            ports.kind = &engine::CORVANE_MODULE;
        else
            tandrel::cli::err("The module of this Corvane is not listed beside " + port +
                              ": the record names no module.\n");
    }

    // A FIFO would block and a device never end: only a regular file is an image.
    if (!tandrel::device::is_readable_regular_file(options.image))
        finish(1, "Can't open " + options.image + "\n");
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
    messages.ble_answer = [say](std::string_view which, std::string_view text) {
        say(std::string(which == "final" ? "Adapter's final answer: "
                                         : "Adapter's answer to the update command: ") +
            std::string(text) + "\n");
    };
    engine::Unit unit(ports, settings, [&options](const engine::Event& e) {
        if (!options.json) return;
        const std::string line = engine::event_json(e);
        if (!line.empty()) out(line + "\n");
    }, messages);

    // An interrupt stops the run and waits for its end (and record), so the adapter hears the
    // abort and a cancelled run is kept too. A broken pipe met by the run's own output ends it on
    // this thread: nothing to wait for then.
    std::stop_source stop;
    std::atomic<bool> ended{false};
    const auto runner = std::this_thread::get_id();
    const tandrel::cli::ScopedInterruptCleanup stop_update([&] {
        stop.request_stop();
        if (std::this_thread::get_id() == runner) return;
        const auto until = std::chrono::steady_clock::now() + STOP_WAIT;
        while (!ended && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    engine::Event result;
    {
        const tandrel::cli::InterruptibleWork work;
        result = engine::run_job(unit, job, stop.get_token());
        if (options.record) {
            const engine::RecordWriter writer({"ble_update", {}, {}, {}, {}});
            const engine::RecordOutcome outcome = writer.write(result);
            if (!outcome.recorded)
                tandrel::cli::err("The run could not be recorded: " +
                                  outcome.message.toStdString() + "\n");
        }
        ended = true;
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
    // 3. The update; progress on standard output, the adapter's answers shown decoded. With
    //    --json standard output carries only the engine's JSON lines, the rest goes to stderr.
    update(options, port, say);
}
