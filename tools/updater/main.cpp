// updater: programs, queries and boots a Zentrik module from the command line.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#if TANDREL_HISTORY
#include <QCoreApplication>
#include <QSysInfo>
#endif

#include "common/logging.h"
#if TANDREL_HISTORY
#include "history/history_sync.h"
#endif
#include "tools/cli/command_line.h"
#include "tools/cli/console.h"
#include "tools/device/image_file.h"
#include "tools/device/module_update.h"
#include "tools/device/port_enumeration.h"
#include "tools/updater/debug_terminal.h"
#include "tools/updater/options.h"
#include "tools/updater/port_table.h"
#include "station/events.h"

using tandrel::device::UpdateCommand;
using tandrel::device::ZentrikModuleUpdate;
using namespace tandrel::updater;
using tandrel::cli::finish;
using tandrel::cli::interrupt_token;
using tandrel::cli::out;

namespace {

constexpr std::uint64_t PROGRESS_DOT_BYTES = 10240;
// An interrupt waits this long for programming to send its cancel (CAN CAN) before the port
// closes: a read sees the stop within its 0.5 s time-out, a block leaves in well under that.
constexpr auto CANCEL_WAIT = std::chrono::milliseconds(900);

// Programming under way on the main thread. An interrupt must not close the port under it: the
// module would stay in its XMODEM receive and refuse the next run until it is reset.
class Programming {
  public:
    void begin() {
        std::lock_guard lock(_mutex);
        _active = true;
        _thread = std::this_thread::get_id();
    }
    void end() {
        {
            std::lock_guard lock(_mutex);
            _active = false;
        }
        _ended.notify_all();
    }
    // Called by the ending once the stop is requested. True when the programming is still
    // under way on this very thread (a broken pipe met in its progress output, between blocks):
    // then nobody else can send the cancel.
    bool wait_until_wound_down() {
        std::unique_lock lock(_mutex);
        if (_active && _thread == std::this_thread::get_id()) return true;
        _ended.wait_for(lock, CANCEL_WAIT, [this] { return !_active; });
        return false;
    }

  private:
    std::mutex _mutex;
    std::condition_variable _ended;
    bool _active = false;
    std::thread::id _thread;
};

// The XMODEM cancel, written by the ending itself; best effort, the port may be gone.
void send_cancel(tandrel::device::SerialPort* port) {
    if (!port || !port->is_open()) return;
    try {
        port->write(std::string_view("\x18\x18"));
        port->flush();
    } catch (const std::exception&) {
    }
}

Programming programming;

struct ProgrammingScope {
    ProgrammingScope() { programming.begin(); }
    ~ProgrammingScope() { programming.end(); }
    tandrel::cli::InterruptibleWork work;
};

// With --json, standard output carries only JSON lines (the station's event format).
bool g_json = false;
tandrel::station::Event g_event;  // the port and the image being programmed

void print_json(tandrel::station::EventKind kind) {
    g_event.kind = kind;
    g_event.time = std::chrono::system_clock::now();
    out(tandrel::station::event_json(g_event) + "\n");
}

// Messages go to standard output with a line end unless the client asks for another ending.
void print_message(std::string_view text, std::optional<std::string_view> end) {
    const std::string line = std::string(text) + std::string(end.value_or("\n"));
    g_json ? tandrel::cli::err(line) : out(line);
}

void print_progress(std::uint64_t count) {
    if (g_json) {
        g_event.done = count;
        if (count % PROGRESS_DOT_BYTES == 0 || count >= g_event.total)
            print_json(tandrel::station::EventKind::PROGRESS);
    } else if (count % PROGRESS_DOT_BYTES == 0) {
        out(".");
    }
}

std::string choose_port(const Options& options, ZentrikModuleUpdate& client) {
    std::optional<std::string> port;
    if (options.default_port) {
        // Any serial port will do, the maker's or not.
        auto ports = tandrel::device::system_port_lister()->list_ports();
        if (!ports.empty()) port = ports.front().device;
    }
    if (!port && !options.port_given()) port = client.detect_port();
    if (options.port_given()) port = options.port;
    return *port;
}

long long checked_baudrate(const std::string& text) {
    auto baudrate = parse_baudrate(text);
    if (!baudrate) tandrel::cli::reject_baudrate(text);
    if (*baudrate < MIN_BAUDRATE) finish(1, "Failed to set baudrate, minimum is 9600\n");
    if (*baudrate > MAX_BAUDRATE) finish(1, "Failed to set baudrate, maximum is 921600\n");
    return *baudrate;
}

void open_port(const Options& options, ZentrikModuleUpdate& client, const std::string& port,
               long long baudrate) {
    const std::string where = port + " " + std::to_string(baudrate) + "\n";
    if (options.wait) {
        (g_json ? tandrel::cli::err : out)("Waiting for serial port " + where);
        client.wait_for_serial_port(port, static_cast<unsigned>(baudrate));
        return;
    }
    (g_json ? tandrel::cli::err : out)("Using serial port " + where);
    try {
        client.open_serial_port(port, static_cast<unsigned>(baudrate));
    } catch (const std::exception& e) {
        finish(1, std::string(e.what()) + "\n");
    }
}

// -i, -c, -v: capture, print the answer, and end the run.
template <typename Query>
[[noreturn]] void answer_query(ZentrikModuleUpdate& client, const std::string& port,
                               long long baudrate, const std::string& label, Query query) {
    try {
        const tandrel::cli::InterruptibleWork work;
        client.capture_bootloader(port, static_cast<unsigned>(baudrate));
        out(label);
        out((client.*query)() + "\n");
    } catch (const std::exception& e) {
        finish(1, e.what());
    }
    finish(0);
}

// A file that the list building examines must open now, and be a regular file.
void examine(const std::string& file) {
    if (!tandrel::device::is_readable_regular_file(file)) finish(1, "\nCan't open " + file + "\n");
}

// Files first opened when they are programmed: one that exists but is no regular file (a FIFO,
// a device, a folder) is refused now, before any byte goes to the module.
void refuse_non_regular(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        finish(1, "\nCan't open " + file + "\n");
}

std::vector<UpdateCommand> collect_update_commands(const Options& options) {
    const std::string system_image_command =
        tandrel::device::file_type_command(tandrel::device::FILE_TYPE_SYS_IMG);
    std::vector<UpdateCommand> commands;
    try {
        if (options.system_image) examine(*options.system_image);
        if (options.user_app) examine(*options.user_app);
        if (options.network_info) refuse_non_regular(*options.network_info);
        for (const auto& pair : options.raw) refuse_non_regular(pair.second);
        if (options.test_image) refuse_non_regular(*options.test_image);
        commands = tandrel::device::build_update_commands(options.system_image, options.user_app,
                                                          options.network_info);
        if (options.merged_file) {
            examine(*options.merged_file);
            if (!tandrel::device::is_merged_binary(*options.merged_file))
                finish(1, "Failed to extract files\n");
            tandrel::device::append_merged_files(*options.merged_file, commands);
        }
        for (const auto& [command, file] : options.raw)
            commands.push_back({command, file, nullptr});
        if (options.test_image)
            commands.push_back({system_image_command, *options.test_image, nullptr});
    } catch (const std::exception& e) {
        finish(1, std::string(e.what()) + "\n");
    }
    return commands;
}

// --record: the programming run into the unit history. A history that cannot take it says so
// (the run is kept beside it); the update's own result stands.
#if TANDREL_HISTORY
using Started = QDateTime;
Started now() { return QDateTime::currentDateTimeUtc(); }

void record_run(const Options& options, const std::vector<UpdateCommand>& commands,
                const std::string& port, const QDateTime& started, const std::string& error) {
    if (!options.record) return;
    tandrel::history::Run run =
        tandrel::history::tool_run("updater", QString::fromStdString(port), started, error);
    for (const auto& c : commands) {
        QString role = QString::fromStdString("image for command " + c.command);
        if (options.system_image && c.name == *options.system_image) role = "system image";
        else if (options.user_app && c.name == *options.user_app) role = "user application";
        else if (options.network_info && c.name == *options.network_info)
            role = "network information";
        run.images.push_back(tandrel::history::describe_file(role, QString::fromStdString(c.name)));
    }
    const QString message = tandrel::history::record_here(run);
    if (!message.isEmpty())
        tandrel::cli::err("The run could not be recorded: " + message.toStdString() + "\n");
}
#else
struct Started {};
Started now() { return {}; }
void record_run(const Options&, const std::vector<UpdateCommand>&, const std::string&, Started,
                const std::string&) {}
#endif

void program_images(ZentrikModuleUpdate& client, const std::vector<UpdateCommand>& commands,
                    const std::string& port, long long baudrate, const Options& options) {
    if (commands.empty()) return;
    const auto started = std::chrono::steady_clock::now();
    const Started record_started = now();
    g_event.port = port;
    try {
        const ProgrammingScope scope;
        client.capture_bootloader(port, static_cast<unsigned>(baudrate));
        for (const auto& c : commands) {
            if (g_json) {
                g_event.step = c.name;
                g_event.done = 0;
                g_event.total = tandrel::device::ZentrikModuleUpdate::get_xmodem_file_size(
                    *(c.handle ? c.handle : std::make_shared<std::ifstream>(c.name, std::ios::binary)));
                if (c.handle) c.handle->clear(), c.handle->seekg(0);
                g_event.total = (g_event.total + 127) / 128 * 128;
                print_json(tandrel::station::EventKind::STEP);
            }
            client.update_image(c.command, c.name, c.handle);
        }
    } catch (const std::exception& e) {
        record_run(options, commands, port, record_started, e.what());
        if (g_json) {
            g_event.result = tandrel::station::Result::FAIL;
            g_event.error = e.what();
            g_event.duration_s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            print_json(tandrel::station::EventKind::RESULT);
        }
        finish(1, std::string("updated failed\n") + e.what() + "\n");
    }
    record_run(options, commands, port, record_started, {});
    if (g_json) {
        g_event.step.clear();
        g_event.duration_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        print_json(tandrel::station::EventKind::RESULT);
        return;
    }
    out("\nUpdate done!\n\n");
}

// -s and -l: a failure ends the run with the error's text.
template <typename Action>
void run_step(const std::string& announcement, Action action) {
    out(announcement + "\n");
    try {
        action();
    } catch (const std::exception& e) {
        finish(1, std::string(e.what()) + "\n");
    }
}

#ifdef TANDREL_RECORD_HELPER
// The same run by the build with the history, found beside this program or where it is
// installed; returns only when neither is there or it cannot be started.
void exec_record_helper(char** argv) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) finish(1, "--record: cannot find this program's folder: " + ec.message() + "\n");
    for (const char* relative : {TANDREL_RECORD_HELPER, TANDREL_RECORD_HELPER_INSTALLED}) {
        const fs::path helper = (self.parent_path() / relative).lexically_normal();
        if (::access(helper.c_str(), X_OK) != 0) continue;
        ::execv(helper.c_str(), argv);
        finish(1, "--record: cannot start " + helper.string() + ": " + std::strerror(errno) + "\n");
    }
    finish(1, "--record needs updater-record, which is not installed beside updater\n");
}
#endif

}  // namespace

int main(int argc, char** argv) {
    // 1. Diagnostics; Ctrl-C and a broken pipe close the port (programming cancelled first) and
    // end the run: quietly while watching, "Interrupted" and status 130 when work is cut short.
    tandrel::logging::setup();
    tandrel::cli::install_interrupt_handler();
    try {
        // 2. Options, and the client whose messages go to standard output.
        const Options options = parse_options(argc, argv);
        g_json = options.json;
#if TANDREL_HISTORY
        // Qt SQL loads its drivers through the application object.
        std::optional<QCoreApplication> application;
        if (options.record) application.emplace(argc, argv);
#else
#ifdef TANDREL_RECORD_HELPER
        if (options.record) exec_record_helper(argv);
#endif
        if (options.record)
            finish(1, "--record needs the unit history, which this Windows build does not have; "
                      "record the run on a Linux station\n");
#endif
        ZentrikModuleUpdate client(print_message, print_message, print_progress, print_message);
        client.set_stop_token(interrupt_token());
        const tandrel::cli::ScopedInterruptCleanup close_port([&client] {
            if (programming.wait_until_wound_down()) send_cancel(client.serial_port());
            if (client.serial_port()) client.serial_port()->close();
        });

        // 3. -k: list the serial ports and stop.
        if (options.list_ports) {
            out(format_port_table(client.get_ports()));
            finish(0);
        }

        // 4. The port: named by -p, else -d's first serial port, else the next one plugged in.
        const std::string port = choose_port(options, client);

        // 5. The baud rate must be a whole number within the bootloader's range.
        const long long baudrate = checked_baudrate(options.baudrate);

        // 6. -x: an interactive terminal on the port; the run goes on when the user leaves it.
        if (options.debug) {
            out("Entering interactive debug mode\n");
            run_debug_terminal(port, baudrate);
        }

        // 7. Open the port, with -w waiting for it as long as it takes.
        open_port(options, client, port, baudrate);

        // 8-10. -i, -c, -v: the first of them answers and ends the run.
        if (options.id) answer_query(client, port, baudrate, "ID:", &ZentrikModuleUpdate::get_id);
        if (options.regcode)
            answer_query(client, port, baudrate,
                         "Registration code:", &ZentrikModuleUpdate::get_regcode);
        if (options.version)
            answer_query(client, port, baudrate, "", &ZentrikModuleUpdate::get_version);

        // 11. Program the images, in the fixed order of their options.
        program_images(client, collect_update_commands(options), port, baudrate, options);

        // 12. -s: start the application without capturing the bootloader first.
        if (options.start) run_step("Starting the application", [&] { client.jump_to_app(); });

        // 13. -l: relay the module's output until interrupted or the port fails.
        if (options.listen_port)
            run_step("Dumping debug output", [&] { client.dump_debug_output(); });
    } catch (const std::exception& e) {
        finish(1, std::string(e.what()) + "\n");
    }
    // 14. Close the port and end.
    finish(0);
}
