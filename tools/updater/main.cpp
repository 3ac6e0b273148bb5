// updater: programs, queries and boots a Zentrik module from the command line.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#if TANDREL_HISTORY
#include <QCoreApplication>

#include "engine/records.h"
#endif

#include "common/logging.h"
#include "engine/image_role.h"
#include "engine/unit.h"
#include "tools/cli/command_line.h"
#include "tools/cli/console.h"
#include "tools/device/image_file.h"
#include "tools/device/module_update.h"
#include "tools/device/port_enumeration.h"
#include "tools/updater/debug_terminal.h"
#include "tools/updater/options.h"
#include "tools/updater/port_table.h"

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

// The client that holds the port, when another than the main one (the engine's unit while it
// programs): an interrupt cancels its image and closes its port.
std::atomic<ZentrikModuleUpdate*> g_port_owner{nullptr};

// Hands the port to `owner` for as long as it lives.
struct PortOwner {
    explicit PortOwner(ZentrikModuleUpdate& owner) { g_port_owner = &owner; }
    ~PortOwner() { g_port_owner = nullptr; }
};

struct ProgrammingScope {
    ProgrammingScope() { programming.begin(); }
    ~ProgrammingScope() { programming.end(); }
    tandrel::cli::InterruptibleWork work;
};

// With --json, standard output carries only JSON lines (the engine's event format).
bool g_json = false;

// Messages go to standard output with a line end unless the client asks for another ending.
void print_message(std::string_view text, std::optional<std::string_view> end) {
    const std::string line = std::string(text) + std::string(end.value_or("\n"));
    g_json ? tandrel::cli::err(line) : out(line);
}

void print_progress(std::uint64_t count) {
    if (!g_json && count % PROGRESS_DOT_BYTES == 0) out(".");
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

// The command line's own checks and messages, before the engine reads the images: the files of
// -f, -u and -m must open now, the others may not be FIFOs, devices or folders, and -m must be a
// merged image.
void check_image_options(const Options& options) {
    if (options.system_image) examine(*options.system_image);
    if (options.user_app) examine(*options.user_app);
    if (options.network_info) refuse_non_regular(*options.network_info);
    for (const auto& pair : options.raw) refuse_non_regular(pair.second);
    if (options.test_image) refuse_non_regular(*options.test_image);
    if (options.merged_file) {
        examine(*options.merged_file);
        bool merged = false;
        try {
            merged = tandrel::device::is_merged_binary(*options.merged_file);
        } catch (const std::exception& e) {
            finish(1, std::string(e.what()) + "\n");
        }
        if (!merged) finish(1, "Failed to extract files\n");
    }
}

// What the run programs, in the order of the options: images read once by the engine (each sent
// under its role's command), and raw command pairs, which have no role and go as they are.
struct PlannedImage {
    std::optional<tandrel::engine::ImagePiece> piece;
    std::string raw_command, raw_file;
};

std::vector<PlannedImage> plan_images(const Options& options) {
    namespace engine = tandrel::engine;
    check_image_options(options);
    std::vector<PlannedImage> plan;
    const auto add = [&plan](engine::JobRequest request,
                             std::optional<engine::ImageRole> as = std::nullopt) {
        for (auto& piece : engine::prepare_job(request).module_images) {
            if (as) piece.role = *as;
            plan.push_back({std::move(piece), {}, {}});
        }
    };
    const auto chosen = [](const std::optional<std::string>& file) {
        return file ? std::optional<engine::ImageChoice>(engine::ImageChoice{*file, {}, "file"})
                    : std::nullopt;
    };
    try {
        engine::JobRequest images;
        images.system_image = chosen(options.system_image);
        images.user_app = chosen(options.user_app);
        images.network_info = chosen(options.network_info);
        add(images);
        if (options.merged_file) {
            engine::JobRequest merged;
            merged.system_image = chosen(options.merged_file);
            add(merged);
        }
        for (const auto& [command, file] : options.raw) plan.push_back({std::nullopt, command, file});
        // A test image goes whole as a system image, merged or not.
        if (options.test_image) {
            engine::JobRequest test;
            test.network_info = chosen(options.test_image);
            add(test, engine::ImageRole::SYSTEM_IMAGE);
        }
    } catch (const engine::JobError& e) {
        finish(1, std::string(e.what()) + "\n");
    }
    return plan;
}

// Programs the plan through the engine's Unit (also in the Windows build): capture, ID, every
// image with its progress. The record (--record) is built from the run's RESULT event by the
// engine's one builder.
void program_images(ZentrikModuleUpdate& client, const std::string& port, long long baudrate,
                    const Options& options) {
    namespace engine = tandrel::engine;
    const std::vector<PlannedImage> plan = plan_images(options);
    if (plan.empty()) return;
    engine::UnitPorts ports;
    ports.module_port = port;
    engine::UnitSettings settings;
    settings.progress_interval = std::chrono::milliseconds(0);
    engine::UnitMessages messages;
    messages.connect_msg = print_message;
    messages.update_msg = print_message;
    messages.module_output = print_message;
    engine::Unit unit(ports, settings, [](const engine::Event& e) {
        if (g_json) {
            const std::string line = engine::event_json(e);
            if (!line.empty()) out(line + "\n");
        } else if (e.kind == engine::EventKind::PROGRESS && e.done > 0 &&
                   e.done % PROGRESS_DOT_BYTES == 0) {
            out(".");
        }
    }, messages);
    std::stop_source stop;
    unit.set_stop_token(stop.get_token());
    const std::stop_callback interrupted(interrupt_token(), [&stop] { stop.request_stop(); });

    const auto started = std::chrono::system_clock::now();
    std::optional<engine::Failure> failure;
    std::string raw_error;
    try {
        const ProgrammingScope scope;
        client.close();  // the unit's own client takes the port
        const PortOwner owner(unit.client());
        unit.connect(static_cast<unsigned>(baudrate));
        for (const PlannedImage& image : plan) {
            if (image.piece) {
                unit.program(*image.piece);
            } else {
                raw_error = "";
                try {
                    unit.client().update_image(image.raw_command, image.raw_file, nullptr);
                } catch (const std::exception& e) {
                    raw_error = e.what();
                    throw;
                }
            }
        }
    } catch (const std::exception& e) {
        failure = unit.failure_of(e);
        if (!raw_error.empty()) failure->detail = raw_error;
    }
    unit.close();
    engine::Event result = unit.result_event();
    result.started = started;
    result.ended = result.time = std::chrono::system_clock::now();
    if (failure) {
        result.failure = failure;
        result.step = failure->step;
        result.result = failure->kind == engine::FailureKind::CANCELLED ? engine::Result::CANCELLED
                                                                        : engine::Result::FAIL;
    }
    if (g_json) out(engine::event_json(result) + "\n");
#if TANDREL_HISTORY
    if (options.record) {
        const engine::RecordWriter writer({"updater", {}, {}, {}, {}});
        const engine::RecordOutcome outcome = writer.write(result);
        if (!outcome.recorded)
            tandrel::cli::err("The run could not be recorded: " + outcome.message.toStdString() +
                              "\n");
    }
#endif
    if (failure) finish(1, "updated failed\n" + result.error() + "\n");
    if (!g_json) out("\nUpdate done!\n\n");
    // -s and -l go on on the main client's port.
    if (options.start || options.listen_port)
        client.open_serial_port(port, static_cast<unsigned>(baudrate));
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
// --record: the same run by the build with the history, found beside this program or where it is
// installed. Never returns.
[[noreturn]] void exec_record_build(char** argv) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) finish(1, "--record: cannot find this program's folder: " + ec.message() + "\n");
    for (const char* relative : {TANDREL_RECORD_HELPER, TANDREL_RECORD_HELPER_INSTALLED}) {
        const fs::path helper = (self.parent_path() / relative).lexically_normal();
        if (::access(helper.c_str(), X_OK) != 0) continue;
        ::execv(helper.c_str(), argv);
        finish(1, "cannot start " + helper.string() + ": " + std::strerror(errno) + "\n");
    }
    finish(1, "--record needs updater-record, which is not installed beside updater\n");
}
#endif

#ifndef _WIN32
// `-k` alone. A listing is over in about a millisecond, most of which would be the option parser,
// the logging set-up and the interrupt thread: it starts without them. The ending is the same: a
// closed standard output or Ctrl-C ends it quietly with status 0, SIGTERM and SIGHUP by the signal.
bool only_lists_ports(int argc, char** argv) {
    if (argc != 2) return false;
    const std::string_view option = argv[1];
    return option == "-k" || option == "--list-ports";
}

[[noreturn]] void list_ports_alone() {
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGINT, [](int) { ::_exit(0); });
    try {
        ZentrikModuleUpdate client(print_message, print_message, print_progress, print_message);
        out(format_port_table(client.get_ports()));
    } catch (const std::exception& e) {
        finish(1, std::string(e.what()) + "\n");
    }
    // The table went out with write(2) and the log writes unbuffered: nothing is left to flush,
    // so the end skips the destructors of the C++ runtime's locales and streams.
    ::_exit(0);
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
    if (only_lists_ports(argc, argv)) list_ports_alone();
#endif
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
        if (options.record) exec_record_build(argv);
#endif
        if (options.record)
            finish(1, "--record needs the unit history, which this Windows build does not have; "
                      "record the run on a Linux station\n");
#endif
        ZentrikModuleUpdate client(print_message, print_message, print_progress, print_message);
        client.set_stop_token(interrupt_token());
        const tandrel::cli::ScopedInterruptCleanup close_port([&client] {
            ZentrikModuleUpdate* owner = g_port_owner.load();
            if (programming.wait_until_wound_down()) send_cancel((owner ? owner : &client)->serial_port());
            owner = g_port_owner.load();  // the unit's, while it still programs
            if (owner && owner->serial_port()) owner->serial_port()->close();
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
        program_images(client, port, baudrate, options);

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
