/*
 * Turns the command line of the simulator into a filled SimOptions or an exit code. The add_
 * helpers bind each option to a field of SimOptions, of its ModuleConfig or of RawOptions, and
 * CLI11 writes those fields while it parses. RawOptions holds values whose final type or default
 * can be settled only afterwards, which apply_raw_options does once parsing has succeeded. Bad
 * values, a log file that cannot be used, and requests for help or the version all arrive as CLI11
 * exceptions in parse_options, which turns them into the exit code.
 */
#include "sim/sim_options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <CLI/CLI.hpp>

#include "common/version.h"

namespace tandrel::sim {

namespace {

// The help texts of --device and --location spell these values out by hand, so a change here needs
// one there too.
constexpr int FTDI_VID = 0x0403;
constexpr int FTDI_PID = 0x6001;
constexpr int CORVANE_VID = 0x2FE3;
constexpr int CORVANE_PID = 0x7A3C;
constexpr const char* KIT_LOCATION = "1-1.2:1.0";
constexpr const char* CORVANE_LOCATION = "1-1.4:1.0";

// Replies are single lines: a line break inside one would fake a second reply.
const CLI::Validator ONE_LINE(
    [](std::string& text) {
        // CLI11 takes an empty string as success and any other as the error message. An empty text
        // passes, since it holds no line break.
        return text.find_first_of("\r\n") == std::string::npos
                   ? std::string()
                   : std::string("must be one line (no CR or LF)");
    },
    "");

// apply_raw_options reads an empty string as "not given". Without this check an explicit empty
// path or location would quietly fall back to the default.
const CLI::Validator NOT_EMPTY(
    [](std::string& text) {
        return text.empty() ? std::string("must not be empty") : std::string();
    },
    "");

// The raw string keeps its line breaks as typed. Its times and commands are plain text, not taken
// from constants, so they must be updated by hand when the behaviour changes.
constexpr const char* FOOTER = R"(
The module sits behind a pseudo-terminal whose path is the first line of standard output. Unless
--no-register is given it is registered as a plugged-in USB serial device (the virtual-port
folder: --ports-dir, else $TANDREL_VIRTUAL_PORTS, else the per-user runtime folder), so port
enumeration lists it; SIGINT, SIGTERM or SIGHUP unplugs it (unregisters, closes the
pseudo-terminal) and ends with 0.

Bootloader: ignores everything until the autobaud character "U", answers it with its greeting
("Zentrik Bootloader <version>") and any later "U" with "Unknown command". Commands, sent without
terminator: i (ID), g (registration code), V (version), b (start the application), x (dump the log
as hex lines, then silence), ! (purge the log in memory, answer "Log purged"), and the image
commands a4000, s, o, S plus every --accept: "Ready", then "C" about once a second until the first
XMODEM-CRC block arrives. A transfer with no data for 10 s is given up. Other commands get
"Unknown command". "a" takes up to five hex digits; a command that a longer one begins with is
taken after 100 ms of quiet.

Application: prints --app-text every --app-interval ms and ignores all input. Only a reset brings
the bootloader back: SIGUSR1, or a new line appended to the --reset-trigger file.)";

// A module's event log is small; a bigger file is a mistake, and a device such as /dev/zero or a
// FIFO would never end (or never start).
constexpr std::uintmax_t MAX_LOG_BYTES = 16 * 1024 * 1024;

// Reads the --log file whole, or throws a CLI::ValidationError, which parse_options handles like
// any other bad option value.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    const std::string name = path.string();
    // O_NONBLOCK lets the open return at once on a FIFO that has no writer, so that the type check
    // below can refuse it. O_NOCTTY keeps a terminal given by mistake from becoming the
    // controlling one.
    int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw CLI::ValidationError("--log", "cannot read " + name);
    struct stat st {};
    // st_mode is looked at only if fstat filled it in. The open followed symbolic links, so a link
    // to a regular file passes.
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) throw CLI::ValidationError("--log", name + " is not a regular file");
    // Exactly 16 MiB (16777216 bytes) is still accepted; one byte more is refused.
    if (static_cast<std::uintmax_t>(st.st_size) > MAX_LOG_BYTES)
        throw CLI::ValidationError("--log", name + " is larger than 16 MiB");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw CLI::ValidationError("--log", "cannot read " + name);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[65536];
    // The last, short read sets the fail bit although it delivered bytes, hence the gcount test. A
    // file of 70000 bytes gives 65536, then 4464 with the stream already failed, then 0, which
    // ends the loop.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        bytes.insert(bytes.end(), chunk, chunk + in.gcount());
        // The file may grow after the check.
        if (bytes.size() > MAX_LOG_BYTES)
            throw CLI::ValidationError("--log", name + " is larger than 16 MiB");
    }
    // Reaching the end sets only the eof and fail bits; bad means a real read error, so a log cut
    // short by one is not taken as complete.
    if (in.bad()) throw CLI::ValidationError("--log", "cannot read " + name);
    return bytes;
}

// Whole numbers from `min` up; the message names the bound rather than the type's maximum.
CLI::Validator at_least(long long min) {
    // Captures `min` by value because the validator runs long after this call has returned. Only
    // the lower bound and the range of long long are checked here; whether the number fits the
    // option's own type is left to CLI11's conversion.
    return CLI::Validator(
        [min](std::string& text) {
            // strtoll sets errno only on failure, so an ERANGE left by an earlier call would
            // otherwise refuse a good number.
            errno = 0;
            char* end = nullptr;
            long long value = std::strtoll(text.c_str(), &end, 10);
            // An empty text needs its own test: strtoll returns 0 for it with `end` on the
            // terminator, which would pass when `min` is 0. For "5x" `end` stops at the x, so the
            // text is refused.
            if (text.empty() || *end != '\0' || errno == ERANGE || value < min)
                return "must be a whole number of at least " + std::to_string(min);
            return std::string();
        },
        "");
}

// A probability: a finite number from 0 to 1 (NaN compares false with every bound).
const CLI::Validator PROBABILITY(
    [](std::string& text) {
        char* end = nullptr;
        double value = std::strtod(text.c_str(), &end);
        // No errno test is needed for overflow: "1e999" becomes infinity, which isfinite refuses.
        // Both 0 and 1 are allowed.
        if (text.empty() || *end != '\0' || !std::isfinite(value) || value < 0.0 || value > 1.0)
            return std::string("must be a number from 0 to 1");
        return std::string();
    },
    "");

// Option values that are text on the command line and become typed settings after parsing.
struct RawOptions {
    std::string start = "bootloader";
    std::string location, ports_dir, log_file, images_dir, reset_trigger;
    // parse_options replaces this 0 with the default from ModuleConfig before the options are
    // added.
    int app_interval_ms = 0;
    int app_start_delay_ms = 0;
    // 0 stands for "not given"; the user cannot enter it, as the option demands at least 1.
    std::uint64_t unplug_after = 0;
    int greeting_pause_ms = 0;
    int dump_pause_ms = 0;
};

// The options keep references to `o` and `raw`, so both must outlive the parse.
// capture_default_str copies a variable's value at this moment into the help text, so defaults
// must be in place before the call.
void add_plumbing_options(CLI::App& app, SimOptions& o, RawOptions& raw) {
    app.add_option("--device", o.device,
                   "USB identity: kit (FTDI 0403:6001) or corvane (2FE3:7A3C, interface 0)")
        ->type_name("KIND")
        ->check(CLI::IsMember({"kit", "corvane"}))
        ->capture_default_str();
    // The default depends on --device, which may come later on the command line, so the field
    // stays empty until apply_raw_options picks one.
    app.add_option(
           "--location", raw.location,
           "USB location text to register (default 1-1.2:1.0 for kit, 1-1.4:1.0 for corvane)")
        ->type_name("LOC")
        ->check(NOT_EMPTY);
    app.add_option("--ports-dir", raw.ports_dir, "virtual-port folder to register in")
        ->type_name("DIR")
        ->check(NOT_EMPTY);
    app.add_flag("--no-register", o.no_register,
                 "do not register the port (not listed as plugged in)");
    app.add_flag(
        "--exit-with-parent", o.exit_with_parent,
        "unplug and exit when the process that started the simulator ends (test harnesses)");
    // 0, which means an unpaced line, is outside the range: leaving the option out is the way to
    // get it.
    app.add_option("--baud", o.baud,
                   "pace both directions like a real line at this baud rate (10 bits per byte); "
                   "default: as fast as the pseudo-terminal")
        ->type_name("N")
        ->check(CLI::Range(50u, 12000000u));
    app.add_flag("--trace", o.trace,
                 "write every chunk received (rx) and sent (tx) in hex, and events, to stderr");
}

// Texts and flags go straight into the module's settings; only the start state passes through
// `raw`, to become an enum later.
void add_bootloader_options(CLI::App& app, ModuleConfig& m, RawOptions& raw) {
    app.add_option("--start", raw.start, "state at start: bootloader or app")
        ->type_name("STATE")
        ->check(CLI::IsMember({"bootloader", "app"}))
        ->capture_default_str();
    app.add_option("--id", m.id, "module ID line answered to i (normally 10 hex digits)")
        ->type_name("TEXT")
        ->check(ONE_LINE)
        ->capture_default_str();
    app.add_option("--regcode", m.regcode,
                   "registration code line answered to g (normally 25 characters)")
        ->type_name("TEXT")
        ->check(ONE_LINE)
        ->capture_default_str();
    app.add_option("--version-text", m.version,
                   "bootloader version answered to V and shown in the greeting")
        ->type_name("TEXT")
        ->check(ONE_LINE)
        ->capture_default_str();
    app.add_flag("--old-bootloader", m.old_bootloader,
                 "play a bootloader older than 0.9.0: V is unknown");
    app.add_flag("--echo", m.echo, "echo each command on a line of its own before replying");
}

void add_content_options(CLI::App& app, ModuleConfig& m, RawOptions& raw) {
    app.add_option("--log", raw.log_file,
                   "event log file that x dumps (read once at start; default: empty log)")
        ->type_name("FILE")
        ->check(NOT_EMPTY);
    app.add_option("--images", raw.images_dir,
                   "store each received image here as NNNN-<command>.bin (created if missing; "
                   "default: images are received and dropped)")
        ->type_name("DIR")
        ->check(NOT_EMPTY);
    // The target is a vector, so repeated uses add up instead of replacing one another.
    app.add_option("--accept", m.accept,
                   "also take this raw command as an image command (repeatable)")
        ->type_name("CMD")
        ->check(NOT_EMPTY);
    app.add_option("--app-text", m.app_text, "application output line; {n} counts lines from 1")
        ->type_name("TEXT")
        ->check(ONE_LINE)
        ->capture_default_str();
    // The lower bound of 1 keeps the interval from being zero.
    app.add_option("--app-interval", raw.app_interval_ms,
                   "milliseconds between application output lines")
        ->type_name("MS")
        ->check(CLI::Range(1, 3600000))
        ->capture_default_str();
    // The 20 ms in the help text is TRIGGER_POLL in module_sim_main.cpp; keep the two in step.
    app.add_option("--reset-trigger", raw.reset_trigger,
                   "control file polled every 20 ms: each new line appended resets the module "
                   "(a missing file is fine)")
        ->type_name("PATH")
        ->check(NOT_EMPTY);
}

// Without its option each fault stays at the value that turns it off: false, 0 or an unset
// optional.
void add_fault_options(CLI::App& app, ModuleConfig& m, RawOptions& raw) {
    app.add_flag("--silent", m.silent, "fault: the bootloader never answers (never locks on)");
    app.add_option("--fail-image-commands", m.fail_image_commands,
                   "fault: answer the next N image commands with Fail")
        ->type_name("N")
        ->check(at_least(0));
    app.add_flag("--no-c", m.no_c,
                 "fault: answer image commands with Ready but never ask for blocks");
    // Blocks count from 1 because 0 is the setting's default and means no fault.
    app.add_option("--nak-block", m.nak_block,
                   "fault: NAK the K-th block of a transfer once (K from 1)")
        ->type_name("K")
        ->check(at_least(1));
    app.add_option("--drop-ack", m.drop_ack,
                   "fault: keep the K-th block of a transfer but send no ACK, once")
        ->type_name("K")
        ->check(at_least(1));
    app.add_option("--corrupt-rate", m.corrupt_rate,
                   "fault: corrupt each byte received during a transfer with probability R")
        ->type_name("R")
        ->check(PROBABILITY);
    app.add_option("--seed", m.seed, "seed for --corrupt-rate")
        ->type_name("N")
        ->capture_default_str();
    app.add_flag("--nak-eot", m.nak_eot,
                 "fault: answer every end of transfer (EOT) with NAK; the image is dropped");
    app.add_option(
           "--unplug-after", raw.unplug_after,
           "fault: unplug (close the port, unregister, exit 0) once N bytes have been received")
        ->type_name("N")
        ->check(at_least(1));
    app.add_flag("--purge-fail", m.purge_fail,
                 "fault: answer the purge command with Log purge Fail");
    app.add_flag("--endless-reply", m.endless_reply,
                 "fault: answer the first keep-alive (U once locked) without a line end and then "
                 "send bytes for ever, answering nothing");
    app.add_option("--greeting-lines", m.greeting_extra_lines,
                   "fault: the greeting has N more lines after its usual two")
        ->type_name("N")
        ->check(CLI::Range(0, 10000));
    // The piece size in this text repeats ModuleModel::GREETING_PIECE_BYTES, as the 64 lines of
    // --dump-pause repeat DUMP_PAUSE_LINES.
    app.add_option("--greeting-pause", raw.greeting_pause_ms,
                   "fault: the greeting arrives in pieces of 5 bytes, MS apart on the line")
        ->type_name("MS")
        ->check(CLI::Range(0, 10000));
    app.add_flag("--app-never-starts", m.app_never_starts,
                 "fault: after the boot the application prints nothing at all");
    app.add_option("--app-start-delay", raw.app_start_delay_ms,
                   "fault: after the boot the application prints its first line MS later")
        ->type_name("MS")
        ->check(CLI::Range(0, 3600000));
    app.add_option("--dump-pause", raw.dump_pause_ms,
                   "fault: the log dump pauses MS on the line after every 64 lines")
        ->type_name("MS")
        ->check(CLI::Range(0, 10000));
}

// Turns the parsed text into settings, filling in what depends on the device kind.
void apply_raw_options(const RawOptions& raw, SimOptions& o) {
    ModuleConfig& m = o.module;
    // IsMember has already limited the text to the two known words, so whatever is not "app" is
    // "bootloader".
    m.start = raw.start == "app" ? StartState::APPLICATION : StartState::BOOTLOADER;
    m.app_interval = std::chrono::milliseconds(raw.app_interval_ms);
    // Without the option the optional stays unset, which is different from a limit of 0 bytes.
    if (raw.unplug_after > 0) m.unplug_after = raw.unplug_after;
    m.greeting_pause = std::chrono::milliseconds(raw.greeting_pause_ms);
    m.dump_pause = std::chrono::milliseconds(raw.dump_pause_ms);
    m.app_start_delay = std::chrono::milliseconds(raw.app_start_delay_ms);
    // The model gets the same rate as the simulator's pacers, so that its pauses are reckoned on
    // the line that is really paced.
    m.line_baud = o.baud;
    bool kit = o.device == "kit";
    o.vid = kit ? FTDI_VID : CORVANE_VID;
    o.pid = kit ? FTDI_PID : CORVANE_PID;
    o.location = raw.location.empty() ? (kit ? KIT_LOCATION : CORVANE_LOCATION) : raw.location;
    // An unset optional carries meaning for the simulator: the usual virtual-port folder, received
    // images dropped, or no trigger file polled.
    if (!raw.ports_dir.empty()) o.ports_dir = raw.ports_dir;
    if (!raw.images_dir.empty()) o.images_dir = raw.images_dir;
    if (!raw.reset_trigger.empty()) o.reset_trigger = raw.reset_trigger;
}

}  // namespace

// Returns either options with code 0, or no options and the code the process should end with. The
// caller must look at `options` first, because help and version also give code 0.
ParsedOptions parse_options(int argc, char** argv) {
    SimOptions o;
    CLI::App app{"Simulated Zentrik module behind a pseudo-terminal, for rehearsals and tests",
                 "module_sim"};
    app.footer(FOOTER);
    app.set_version_flag("--version", tandrel::version_line("module_sim"),
                         "print the version and exit");
    app.get_formatter()->column_width(34);

    RawOptions raw;
    // Taken from ModuleConfig so the default is written down once, and set before
    // add_content_options, which copies it into the help text.
    raw.app_interval_ms = static_cast<int>(o.module.app_interval.count());
    add_plumbing_options(app, o, raw);
    add_bootloader_options(app, o.module, raw);
    add_content_options(app, o.module, raw);
    add_fault_options(app, o.module, raw);

    try {
        app.parse(argc, argv);
        if (!raw.log_file.empty()) {
            o.log_file = raw.log_file;
            // Read inside the try, so that an unusable log is reported in the same way as a bad
            // option.
            o.module.log = read_file(raw.log_file);
        }
    } catch (const CLI::ParseError& e) {
        // CLI11 throws for --help and --version too; exit prints the text or the error and returns
        // 0 for those two. Its other codes, such as 105 for a failed validation, all become 2,
        // which main also returns for a folder it cannot create.
        int code = app.exit(e);
        return {std::nullopt, code == 0 ? 0 : 2};
    }
    // Must follow the parse: the identity needs the final --device and line_baud the final --baud,
    // in whatever order they were given.
    apply_raw_options(raw, o);
    // The options in `app` still refer to `o`, so it may be moved from only now that `app` has no
    // more work to do.
    return {std::move(o), 0};
}

}  // namespace tandrel::sim
