/*
 * Turns the command line into an AdapterSimOptions, or into the exit status to end with. The three
 * add_ helpers bind options to variables, parse_adapter_options() runs the parse, and
 * apply_raw_options() then converts what is left. Settings whose default is a usable value are
 * bound straight to the final structs. Those that end up as std::optional land in
 * RawAdapterOptions first, so they stay unset until apply_raw_options() has run after a successful
 * parse.
 */
#include "sim/adapter/adapter_options.h"

#include <CLI/CLI.hpp>

#include "common/version.h"

namespace tandrel::sim {
namespace {

// Some of this text repeats values set elsewhere and has to change with them: interface 3, for
// one, is the last digit of the default location 1-1.4:1.3. A closing parenthesis directly before
// a double quote would end the raw string early.
constexpr const char* FOOTER = R"(
The adapter sits behind a pseudo-terminal whose path is the first line of standard output (with
--also-module, the module's port is the second). Unless --no-register is given it is registered as
interface 3 of a Corvane device (USB 2FE3:7A3C) in the virtual-port folder (--ports-dir, else
$TANDREL_VIRTUAL_PORTS, else the per-user runtime folder). SIGINT, SIGTERM or SIGHUP unplugs it
and ends with 0.

It speaks VELQA: answers the payload-size request with --max-payload, acknowledges the update
command {"bu": 4, "h": <[size, SHA-256, "magic"]>} with {"s": "ok"}, takes the image as binary
payloads and, once the announced size has arrived, answers {"s": "ok", "n": size} (or "error" when
the SHA-256 differs, and then stores nothing).)";

// Option values that are plain text or zero-for-none on the command line and become optional
// settings after parsing.
struct RawAdapterOptions {
    std::string ports_dir, store, events;
    // Zero can mark an absent option because each of these five is checked for a positive number:
    // an explicit 0 is rejected as a bad option and never mistaken for absence.
    std::uint64_t nak_packet = 0, drop_ack = 0, resync_at = 0, unplug_at = 0, resync_after = 0;
};

// CLI11 keeps references to the bound fields and writes them during parse(), so o and raw must
// live until then. capture_default_str() copies the field's value at registration into the help
// text, so defaults belong in the structs, such as 4097 for --max-payload.
void add_plumbing_options(CLI::App& app, AdapterSimOptions& o, RawAdapterOptions& raw) {
    AdapterConfig& a = o.adapter;
    app.add_option("--ports-dir", raw.ports_dir, "virtual-port folder to register in")
        ->type_name("DIR");
    app.add_flag("--no-register", o.no_register, "do not register the port");
    app.add_flag("--exit-with-parent", o.exit_with_parent,
                 "unplug and exit when the starting process ends (test harnesses)");
    app.add_option("--location", o.location, "USB location text of the adapter interface")
        ->type_name("LOC")
        ->capture_default_str();
    // The module's place is derived from --location by replacing what follows the last colon:
    // 1-1.4:1.3 puts the module at 1-1.4:1.0.
    app.add_flag("--also-module", o.also_module,
                 "also plug in the device's module (module_sim --device corvane, interface 0)");
    // At 115200 baud, 10 bits per byte give 11520 bytes per second. The range excludes 0, so an
    // unpaced line is had only by leaving the option out.
    app.add_option("--baud", o.baud,
                   "pace both directions like a real line at this baud rate (10 bits per byte)")
        ->type_name("N")
        ->check(CLI::Range(50u, 12000000u));
    app.add_flag("--trace", o.trace, "write every chunk received and sent in hex to stderr");
    app.add_option("--max-payload", a.max_payload, "largest payload the adapter accepts")
        ->type_name("N")
        ->check(CLI::Range(1u, 4294967295u))
        ->capture_default_str();
    app.add_option("--store", raw.store, "store each received image here as ble-NNNN.bin")
        ->type_name("DIR");
    app.add_option("--events", raw.events, "append one line per protocol event to FILE")
        ->type_name("FILE");
}

void add_packet_fault_options(CLI::App& app, AdapterConfig& a, RawAdapterOptions& raw) {
    app.add_option("--nak-packet", raw.nak_packet,
                   "fault: damage the K-th image packet once, so it is NAKed")
        ->type_name("K")
        ->check(CLI::PositiveNumber.description(""));
    // Bound directly to the config, without a raw copy, because its default of 1 is already a
    // valid count.
    app.add_option("--nak-times", a.nak_times,
                   "damage the --nak-packet packet this many times in a row")
        ->type_name("N")
        ->check(CLI::PositiveNumber.description(""))
        ->capture_default_str();
    app.add_option("--drop-ack", raw.drop_ack,
                   "fault: take the K-th image packet but send no ACK for it, once")
        ->type_name("K")
        ->check(CLI::PositiveNumber.description(""));
    app.add_option("--resync-at", raw.resync_at,
                   "fault: resynchronise the link once BYTES image bytes have arrived")
        ->type_name("BYTES")
        ->check(CLI::PositiveNumber.description(""));
    app.add_option("--resync-after-payload", raw.resync_after,
                   "fault: resynchronise once the N-th image payload has been acknowledged")
        ->type_name("N")
        ->check(CLI::PositiveNumber.description(""));
    app.add_flag("--resync-final", a.resync_final,
                 "fault: answer the complete image with a resynchronisation");
}

void add_answer_fault_options(CLI::App& app, AdapterConfig& a, RawAdapterOptions& raw) {
    app.add_flag("--no-final-answer", a.no_final_answer,
                 "fault: take the whole image but never answer it");
    app.add_flag("--silent", a.silent, "fault: never send anything");
    app.add_flag("--non-cbor-answer", a.non_cbor_answer,
                 "answer the command and the image with a payload that is not CBOR");
    app.add_flag("--reject-image", a.reject_image,
                 "fault: take the whole image, keep nothing and answer {\"s\": \"error\", ...}");
    app.add_option("--unplug-at", raw.unplug_at,
                   "fault: unplug once BYTES image bytes have arrived")
        ->type_name("BYTES")
        ->check(CLI::PositiveNumber.description(""));
    // A rate of 0.25 means about one image byte in four; values outside 0 to 1 are rejected during
    // the parse.
    app.add_option("--corrupt-rate", a.corrupt_rate,
                   "fault: damage each image byte received with probability R")
        ->type_name("R")
        ->check(CLI::Range(0.0, 1.0));
    // The default is a fixed number, so runs without --seed all start from the same seed.
    app.add_option("--seed", a.seed, "seed for --corrupt-rate")
        ->type_name("N")
        ->capture_default_str();
}

// Zero on the command line means "no such fault"; an empty folder means the default one.
void apply_raw_options(const RawAdapterOptions& raw, AdapterSimOptions& o) {
    AdapterConfig& a = o.adapter;
    // Maps 0 to an empty optional and any other count to itself, so 5 becomes an optional holding
    // 5.
    auto some = [](std::uint64_t v) { return v ? std::optional<std::uint64_t>(v) : std::nullopt; };
    a.nak_packet = some(raw.nak_packet);
    a.drop_ack = some(raw.drop_ack);
    a.resync_at = some(raw.resync_at);
    a.resync_after_payload = some(raw.resync_after);
    a.unplug_at = some(raw.unplug_at);
    // When left unset, run() in the main program falls back to virtual_ports_folder().
    if (!raw.ports_dir.empty()) o.ports_dir = raw.ports_dir;
    if (!raw.store.empty()) a.store = raw.store;
    if (!raw.events.empty()) a.events = raw.events;
}

}  // namespace

ParsedAdapterOptions parse_adapter_options(int argc, char** argv) {
    AdapterSimOptions o;
    CLI::App app{"Simulated Corvane BLE adapter behind a pseudo-terminal", "adapter_sim"};
    app.footer(FOOTER);
    // Like --help, this flag ends the parse by throwing a ParseError, so it is answered in the
    // catch block below.
    app.set_version_flag("--version", tandrel::version_line("adapter_sim"),
                         "print the version and exit");
    app.get_formatter()->column_width(30);
    RawAdapterOptions raw;
    add_plumbing_options(app, o, raw);
    add_packet_fault_options(app, o.adapter, raw);
    add_answer_fault_options(app, o.adapter, raw);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // exit() prints the help, version or error text and returns 0 for the first two. The
        // library's various nonzero codes are all folded into 2, and the half-filled options are
        // dropped.
        const int code = app.exit(e);
        return {std::nullopt, code == 0 ? 0 : 2};
    }
    apply_raw_options(raw, o);
    return {std::move(o), 0};
}

}  // namespace tandrel::sim
