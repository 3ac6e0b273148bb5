// log_util: reads a Zentrik module's event log over its serial port, keeps the raw bytes in a file
// and prints the decoded log; or decodes a log file already on disk; or purges the module's log.
#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>
#include <string>

#if TANDREL_HISTORY
#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QString>

#include "common/settings_identity.h"
#include "history/history_sync.h"
#include "history/unit_folder.h"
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
// theirs (one file per purge, with its SHA-256), and in the -o file when one is named.
#if TANDREL_HISTORY
struct SafetyCopy {
    QString path, sha256;
};

// Throws with the reason when the copy cannot be kept; nothing is purged then.
std::optional<SafetyCopy> keep_safety_copy(const std::string& module_id,
                                           const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) return std::nullopt;  // nothing to lose
    const QString path = tandrel::history::purge_copy_path(QString::fromStdString(module_id),
                                                           QDateTime::currentDateTimeUtc());
    const QByteArray data(reinterpret_cast<const char*>(bytes.data()),
                          static_cast<qsizetype>(bytes.size()));
    QSaveFile file(path);
    if (!QDir().mkpath(QFileInfo(path).path()) || !file.open(QIODevice::WriteOnly) ||
        file.write(data) != data.size() || !file.commit())
        throw std::runtime_error("a copy of it could not be kept in " + path.toStdString() + " (" +
                                 file.errorString().toStdString() + ")");
    return SafetyCopy{path, QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex()};
}

struct PurgeRun {
    QDateTime started = QDateTime::currentDateTimeUtc();
    std::string module_id, registration_code;
    std::optional<SafetyCopy> copy;
};

// --record: the purge as a run of the unit; a history that cannot take it says so.
void record_purge(const Options& options, const PurgeRun& purge, const std::string& error) {
    if (!options.record) return;
    tandrel::history::Run run = tandrel::history::tool_run("log_util", {}, purge.started, error);
    run.module_id = QString::fromStdString(purge.module_id);
    run.registration_code = QString::fromStdString(purge.registration_code);
    if (!error.empty()) run.failed_step = "purge";
    if (purge.copy) run.purges.push_back({purge.copy->path, purge.copy->sha256});
    const QString message = tandrel::history::record_here(run);
    if (!message.isEmpty())
        tandrel::cli::err("The run could not be recorded: " + message.toStdString() + "\n");
}
#endif

[[noreturn]] void purge(ZentrikModuleUpdate& client, const std::string& port,
                        const Options& options) {
    connect(client, port, options);
    if (!user_wants_purge()) finish(0);
    out("Using serial port " + port_and_speed(port, options) + "\n");
#if TANDREL_HISTORY
    PurgeRun run;
    constexpr std::string_view LINE_SPACE = " \t\r\n";
    const auto fail = [&](const std::string& error) {
        record_purge(options, run, error);
        finish(1, "The log was not purged: " + error + "\n");
    };
    try {
        const tandrel::cli::InterruptibleWork work;
        run.module_id = tandrel::strip(client.get_id(), LINE_SPACE);
        run.registration_code = tandrel::strip(client.get_regcode(), LINE_SPACE);
        const std::string dump = client.read_log_dump();
        const auto bytes = tandrel::devlog::hex_to_bytes(dump);
        if (options.output_given) {
            out("Writing log to " + options.output_file + "\n");
            store_log(options.output_file, dump);
        }
        run.copy = keep_safety_copy(run.module_id, bytes);
        if (run.copy) out("Log copy kept in " + run.copy->path.toStdString() + "\n");
    } catch (const tandrel::device::CancelledError&) {
        throw;
    } catch (const std::exception& e) {
        fail(e.what());
    }
#endif
    // The purge is repeated until the module gives its verdict; Ctrl-C ends the repetition.
    const bool purged = client.purge_log(std::nullopt);
    out(purged ? "The log has been purged\n" : "Failed to purge\n");
#if TANDREL_HISTORY
    record_purge(options, run, purged ? std::string() : "the module refused to purge its log");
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
