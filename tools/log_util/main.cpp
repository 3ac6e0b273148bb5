// log_util: reads a Zentrik module's event log over its serial port, keeps the raw bytes in a file
// and prints the decoded log; or decodes a log file already on disk; or purges the module's log.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#if TANDREL_HISTORY
#include <QCoreApplication>

#include "common/settings_identity.h"
#include "engine/records.h"
#include "engine/unit.h"
#endif

#include "common/logging.h"
#include "common/text.h"
#include "tools/cli/console.h"
#include "tools/device/errors.h"
#include "tools/device/module_update.h"
#include "tools/device/port_enumeration.h"
#include "tools/devlog/hex.h"
#include "tools/log_util/log_file.h"
#include "tools/log_util/module_log.h"
#include "tools/log_util/options.h"

using tandrel::device::CaptureOptions;
using tandrel::device::PortScope;
using tandrel::device::ZentrikModuleUpdate;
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

std::string plugged_port(ZentrikModuleUpdate& client) {
    std::string port = client.detect_port(PortScope::ANY_SERIAL);
    end_line();
    return port;
}

// -p, replaced by the first serial port the system lists with -d; without a port, the next one
// plugged in, unless the run decodes a file (-i) or purges (-x) without naming one.
std::string choose_port(const Options& options, ZentrikModuleUpdate& client) {
    std::string port = options.port;
    if (options.default_port) {
        auto ports = tandrel::device::system_port_lister()->list_ports();
        if (!ports.empty()) port = ports.front().device;
    }
    if (port == NO_PORT && !options.input_file && !options.purge) port = plugged_port(client);
    if (!options.decode_only()) {
        if (options.purge && port == NO_PORT) port = plugged_port(client);
        if (!options.output_file.empty() && port == NO_PORT) port = plugged_port(client);
    }
    return port;
}

std::string port_and_speed(const std::string& port, const Options& options) {
    return port + " " + std::to_string(options.baudrate);
}

// Opens the port (with -w as long as it takes) and makes the bootloader listen.
void connect(ZentrikModuleUpdate& client, const std::string& port, const Options& options) {
    if (options.wait) {
        out("Waiting for serial port " + port + "\n");
        client.wait_for_serial_port(port, options.baudrate);
    } else {
        try {
            client.open_serial_port(port, options.baudrate);
        } catch (const tandrel::device::SerialError& e) {
            out(e.what());  // "Failed to open <port>", then why and what to do
            finish(1);
        }
    }
    client.capture_bootloader(port, options.baudrate, CAPTURE);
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

// What a purge erases is kept first: in the unit's folder, where the window and the station keep
// theirs (the engine's one copy rule: a name no other run shares, with its SHA-256), and in the
// -o file when one is named. --record writes the purge as a run through the engine's one record
// builder.
#if TANDREL_HISTORY
void record_purge(const Options& options, tandrel::engine::Event& run) {
    run.ended = run.time = std::chrono::system_clock::now();
    if (!options.record) return;
    const tandrel::engine::RecordWriter writer({"log_util", {}, {}, {}, {}});
    const auto outcome = writer.write(run);
    if (!outcome.recorded)
        tandrel::cli::err("The run could not be recorded: " + outcome.message.toStdString() + "\n");
}
#endif

[[noreturn]] void purge(ZentrikModuleUpdate& client, const std::string& port,
                        const Options& options) {
    connect(client, port, options);
    if (!user_wants_purge()) finish(0);
    out("Using serial port " + port_and_speed(port, options) + "\n");
#if TANDREL_HISTORY
    namespace engine = tandrel::engine;
    engine::Event run;
    run.kind = engine::EventKind::RESULT;
    run.port = port;
    run.started = std::chrono::system_clock::now();
    run.step = engine::Step::ID;
    const auto fail = [&](engine::FailureKind kind, const std::string& detail) {
        run.result = engine::Result::FAIL;
        run.failure = engine::Failure{run.step, kind, detail, {}};
        record_purge(options, run);
        std::string text = run.error();
        if (kind != engine::FailureKind::PURGE_COPY_FAILED) text = "the log was not purged: " + text;
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
        finish(1, text + "\n");
    };
    try {
        const tandrel::cli::InterruptibleWork work;
        constexpr std::string_view LINE_SPACE = " \t\r\n";
        run.module_id = tandrel::strip(client.get_id(), LINE_SPACE);
        run.registration_code = tandrel::strip(client.get_regcode(), LINE_SPACE);
        run.step = engine::Step::PURGE;
        const std::string dump = client.read_log_dump();
        const auto bytes = tandrel::devlog::hex_to_bytes(dump);
        if (options.output_given) {
            out("Writing log to " + options.output_file + "\n");
            store_log(options.output_file, dump);
        }
        if (!bytes.empty()) {
            run.purge_copy = engine::keep_purge_copy(bytes, run.module_id,
                                                     std::chrono::system_clock::now(), {});
            out("Log copy kept in " + run.purge_copy->path + "\n");
        }
    } catch (const tandrel::device::CancelledError&) {
        throw;
    } catch (const engine::StepFailed& e) {
        fail(e.failure().kind, e.failure().detail);
    } catch (const std::exception& e) {
        fail(run.step == engine::Step::ID ? engine::FailureKind::ID_UNREADABLE
                                          : engine::FailureKind::PURGE_COPY_FAILED,
             e.what());
    }
#endif
    // The purge is repeated until the module gives its verdict; Ctrl-C ends the repetition.
    const bool purged = client.purge_log(std::nullopt);
    out(purged ? "The log has been purged\n" : "Failed to purge\n");
#if TANDREL_HISTORY
    if (!purged) {
        run.result = engine::Result::FAIL;
        run.failure = engine::Failure{engine::Step::PURGE, engine::FailureKind::PURGE_REFUSED,
                                      "it answered \"Fail\"", {}};
    }
    record_purge(options, run);
#endif
    finish(0);
}

// Reads the module's log and stores its raw bytes in the -o file; returns that file's name.
std::string read_and_store(ZentrikModuleUpdate& client, const std::string& port,
                           const Options& options) {
    out("Using serial port " + port_and_speed(port, options) + "\n");
    // The capture asks for a reset until the user answers it or gives up: that is waiting. Cut
    // short once the dump runs, the run has no log to show, and an interrupt is no success.
    connect(client, port, options);
    const tandrel::cli::InterruptibleWork work;
    out("Start reading the log\n");
    const std::string dump = client.read_log_dump();
    out("Writing log to " + options.output_file + "\n");
    try {
        store_log(options.output_file, dump);
    } catch (const tandrel::devlog::HexError& e) {
        finish(1, std::string("Failed to read the log: ") + e.what() + "\n");
    }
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
    // A purge keeps its copy under the application's data folder, and Qt SQL loads its drivers,
    // through the application object.
    std::optional<QCoreApplication> application;
    if (options.purge) {
        application.emplace(argc, argv);
        QCoreApplication::setOrganizationName(tandrel::app::SETTINGS_ORGANISATION);
        QCoreApplication::setApplicationName(tandrel::app::SETTINGS_APPLICATION);
    }
#else
    if (options.record)
        finish(1, "--record needs the unit history, which this Windows build does not have\n");
#endif

    // 3. The bootloader client, whose port an interrupt can reach to close it.
    ZentrikModuleUpdate client(print_message, print_message, nullptr, print_message);
    client.set_stop_token(interrupt_token());
    const tandrel::cli::ScopedInterruptCleanup close_port([&client] {
        if (client.serial_port()) client.serial_port()->close();
    });
    try {
        // 4. The port: -p, -d's first serial port, or the next one plugged in.
        const std::string port = choose_port(options, client);

        // 5. -x: capture the bootloader, ask, and purge; nothing is read or decoded.
        if (options.purge) purge(client, port, options);

        // 6. Without a file to decode, read the module's log into the -o file first.
        const std::string file =
            options.decode_only() ? *options.input_file : read_and_store(client, port, options);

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
