// ble_update: programs the firmware of a Corvane device's BLE adapter over VELQA.
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include "ble/adapter_ports.h"
#include "ble/ble_update.h"
#include "common/logging.h"
#include "tools/ble_update/options.h"
#include "tools/cli/console.h"
#include "tools/device/errors.h"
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

}  // namespace

int main(int argc, char** argv) {
    // 1. Diagnostics; Ctrl-C, SIGTERM and a broken pipe stop the update cleanly (abort packet,
    // port closed); cut short, it says "Interrupted" and ends with 130.
    tandrel::logging::setup();
    tandrel::cli::install_interrupt_handler();

    // 2. Options and the adapter's port.
    const Options options = parse_options(argc, argv);
    const std::string port = choose_port(options);
    out("Using BLE adapter on " + port + "\n");
    out("Programming " + options.image + " ...\n");

    // 3. The update; progress on standard output, the adapter's answers shown decoded.
    tandrel::ble::BleUpdateCallbacks callbacks;
    callbacks.output = [](std::string_view text) { out(text); };
    callbacks.answer = [](std::string_view which, std::string_view text) {
        out(std::string(which == "final" ? "Adapter's final answer: "
                                         : "Adapter's answer to the update command: ") +
            std::string(text) + "\n");
    };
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
        finish(1, std::string("\nBLE update failed: ") + e.what() + "\n");
    }
    // 5. Success only once the adapter's final answer has arrived.
    finish(0);
}
