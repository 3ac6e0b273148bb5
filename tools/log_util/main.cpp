// log_util: reads a Zentrik module's event log over its serial port, keeps the raw bytes in a file
// and prints the decoded log; or decodes a log file already on disk; or purges the module's log.
// The module is driven through the engine's unit: its capture, log read and purge (with the
// safety copy in the unit folder) are the ones the window and the station use.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#if TANDREL_HISTORY
#include <QCoreApplication>

#include "common/settings_identity.h"
#include "engine/records.h"
#endif

#include "common/logging.h"
#include "engine/unit.h"
#include "tools/cli/console.h"
#include "tools/device/errors.h"
#include "tools/device/module_update.h"
#include "tools/device/port_enumeration.h"
#include "tools/devlog/hex.h"
#include "tools/log_util/log_file.h"
#include "tools/log_util/module_log.h"
#include "tools/log_util/options.h"

namespace engine = tandrel::engine;
using tandrel::device::CaptureOptions;
using tandrel::device::PortScope;
using namespace tandrel::log_util;
using tandrel::cli::finish;
using tandrel::cli::interrupt_token;
using tandrel::cli::out;
using tandrel::cli::read_input_line;

namespace {

// Asks the user to reset the module rather than resetting a kit, and keeps asking until the module
// answers or the user interrupts.
const CaptureOptions CAPTURE{.first_attempts = 1, .reset_kit = false, .reset_attempts = {}};

void print(std::string_view text) {
    out(text);
}

// The client's progress texts (hot-plug dots, reset prompt) are parts of one line; `end_line`
// closes that line when the client left it open.
bool line_open = false;

void print_message(std::string_view text, std::optional<std::string_view> end) {
    const std::string line = std::string(text) + std::string(end.value_or(""));
    if (line.empty()) return;
    out(line);
    line_open = line.back() != '\n';
}

void end_line() {
    if (line_open) print_message("\n", "");
}

std::string plugged_port(engine::Unit& unit) {
    std::string port = unit.client().detect_port(PortScope::ANY_SERIAL);
    end_line();
    return port;
}

// -p, replaced by the first serial port the system lists with -d; without a port, the next one
// plugged in, unless the run decodes a file (-i) or purges (-x) without naming one.
std::string choose_port(const Options& options, engine::Unit& unit) {
    std::string port = options.port;
    if (options.default_port) {
        auto ports = tandrel::device::system_port_lister()->list_ports();
        if (!ports.empty()) port = ports.front().device;
    }
    if (port == NO_PORT && !options.input_file && !options.purge) port = plugged_port(unit);
    if (!options.decode_only()) {
        if (options.purge && port == NO_PORT) port = plugged_port(unit);
        if (!options.output_file.empty() && port == NO_PORT) port = plugged_port(unit);
    }
    return port;
}

std::string port_and_speed(const std::string& port, const Options& options) {
    return port + " " + std::to_string(options.baudrate);
}

// The unit's OPEN and CAPTURE on the port; with -w the port is waited for as long as it takes.
void connect(engine::Unit& unit, const std::string& port, const Options& options) {
    engine::UnitPorts ports;
    ports.module_port = port;
    unit.set_ports(ports);
    if (options.wait) {
        out("Waiting for serial port " + port + "\n");
        // Until the port opens; the capture then opens it again for good.
        unit.client().wait_for_serial_port(port, options.baudrate);
    }
    try {
        unit.capture(options.baudrate);
    } catch (const tandrel::device::SerialError& e) {
        if (unit.step() != engine::Step::OPEN) throw;
        out(e.what());  // "Failed to open <port>", then why and what to do
        finish(1);
    }
    end_line();
}

// Asks until the answer is y or n, in either case; the end of input is an error.
bool user_wants_purge() {
    for (;;) {
        out("Do you want to purge the log [y/n]? ");
        auto answer = read_input_line();
        if (!answer) finish(1, "No answer to the purge question: the input has ended\n");
        std::transform(answer->begin(), answer->end(), answer->begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (*answer == "y") return true;
        if (*answer == "n") return false;
    }
}

#if TANDREL_HISTORY
// --record writes the purge as a run through the engine's one record builder.
void record_purge(const Options& options, const engine::Event& run) {
    if (!options.record) return;
    const engine::RecordWriter writer({"log_util", {}, {}, {}, {}});
    const auto outcome = writer.write(run);
    if (!outcome.recorded)
        tandrel::cli::err("The run could not be recorded: " + outcome.message.toStdString() + "\n");
}
#endif

// -x: the unit's ID and its purge. What the purge erases is kept first: in the unit's folder
// (the engine's copy, where the window and the station keep theirs) and in the -o file when one
// is named; nothing is purged when either cannot be kept.
[[noreturn]] void purge(engine::Unit& unit, const std::string& port, const Options& options) {
    connect(unit, port, options);
    if (!user_wants_purge()) finish(0);
    out("Using serial port " + port_and_speed(port, options) + "\n");
    const auto started = std::chrono::system_clock::now();
    // Cut short before the purge command, the run is no success; the purge's repetition that
    // follows only waits on the module, and Ctrl-C ends it.
    std::optional<tandrel::cli::InterruptibleWork> work;
    work.emplace();
    bool purging = false;
    std::optional<engine::Failure> failure;
    try {
        unit.identify();
        engine::PurgeOptions purge;
        purge.until_answered = true;
        purge.before_purge = [&](const std::vector<std::uint8_t>& log) {
            if (options.output_given) {
                out("Writing log to " + options.output_file + "\n");
                try {
                    store_log(options.output_file, log);
                } catch (const std::runtime_error& e) {
                    throw engine::StepFailed({engine::Step::PURGE,
                                              engine::FailureKind::PURGE_COPY_FAILED,
                                              e.what(),
                                              {}});
                }
            }
            if (unit.purge_copy()) out("Log copy kept in " + unit.purge_copy()->path + "\n");
            work.reset();
            purging = true;
        };
        unit.purge(purge);
    } catch (const tandrel::device::CancelledError&) {
        throw;
    } catch (const std::exception& e) {
        failure = unit.failure_of(e);
    }
    unit.close();
    engine::Event run = unit.result_event();
    run.started = started;
    run.ended = run.time = std::chrono::system_clock::now();
    if (failure) {
        run.result = engine::Result::FAIL;
        run.failure = failure;
        run.step = failure->step;
    }
    const bool refused = failure && failure->kind == engine::FailureKind::PURGE_REFUSED;
    if (!failure || refused) out(refused ? "Failed to purge\n" : "The log has been purged\n");
#if TANDREL_HISTORY
    record_purge(options, run);
#endif
    if (!failure || refused) finish(0);
    std::string text = run.error();
    if (purging)
        text = "the purge did not finish: " + text;
    else if (failure->kind != engine::FailureKind::PURGE_COPY_FAILED)
        text = "the log was not purged: " + text;
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    finish(1, text + "\n");
}

// The unit's log read, its raw bytes stored in the -o file; returns that file's name.
std::string read_and_store(engine::Unit& unit, const std::string& port, const Options& options) {
    out("Using serial port " + port_and_speed(port, options) + "\n");
    // The capture asks for a reset until the user answers it or gives up: that is waiting. Cut
    // short once the dump runs, the run has no log to show, and an interrupt is no success.
    connect(unit, port, options);
    const tandrel::cli::InterruptibleWork work;
    out("Start reading the log\n");
    std::vector<std::uint8_t> log;
    try {
        log = unit.read_log();
    } catch (const tandrel::devlog::HexError& e) {
        // The named file must not keep an older log that could pass for this module's.
        out("Writing log to " + options.output_file + "\n");
        store_log(options.output_file, {});
        finish(1, std::string("Failed to read the log: ") + e.what() + "\n");
    }
    out("Writing log to " + options.output_file + "\n");
    store_log(options.output_file, log);
    return options.output_file;
}

}  // namespace

int main(int argc, char** argv) {
    // 1. Diagnostics; Ctrl-C and a broken pipe close the port and end the run: with status 0
    // while waiting or asking, with "Interrupted" and 130 during a log dump.
    tandrel::logging::setup();
    tandrel::cli::install_interrupt_handler();

    // 2. The command line; a wrong one ends the run before any port is touched.
    const Options options = parse_options(argc, argv);
#if TANDREL_HISTORY
    // Qt SQL loads its drivers, and the history finds its file, through the application object.
    std::optional<QCoreApplication> application;
    if (options.purge && options.record) {
        application.emplace(argc, argv);
        QCoreApplication::setOrganizationName(tandrel::app::SETTINGS_ORGANISATION);
        QCoreApplication::setApplicationName(tandrel::app::SETTINGS_APPLICATION);
    }
#else
    if (options.record)
        finish(1, "--record needs the unit history, which this Windows build does not have\n");
#endif

    // 3. The engine's unit, whose port an interrupt can reach to close it.
    engine::UnitSettings settings;
    settings.capture = CAPTURE;
    engine::UnitMessages messages;
    messages.connect_msg = print_message;
    messages.update_msg = print_message;
    messages.module_output = print_message;
    engine::Unit unit(engine::UnitPorts{}, settings, nullptr, messages);
    unit.set_stop_token(interrupt_token());
    const tandrel::cli::ScopedInterruptCleanup close_port([&unit] {
        if (unit.client().serial_port()) unit.client().serial_port()->close();
    });
    try {
        // 4. The port: -p, -d's first serial port, or the next one plugged in.
        const std::string port = choose_port(options, unit);

        // 5. -x: capture the bootloader, ask, and purge; nothing is read or decoded.
        if (options.purge) purge(unit, port, options);

        // 6. Without a file to decode, read the module's log into the -o file first.
        const std::string file =
            options.decode_only() ? *options.input_file : read_and_store(unit, port, options);

        // 7. Decode the file to standard output as it is read.
        out("Decoding " + file + "\n");
        decode_log_file(file, print);
        out("\n");
    } catch (const std::exception& e) {
        finish(1, std::string(e.what()) + "\n");
    }
    // 8. Close the port and end.
    finish(0);
}
