/*
 * Turns argv into an Options value by declaring the options on a CLI11 app, running the parse and
 * collecting the results. Flags, the port, the baud rate and the raw pairs are bound straight to
 * the Options fields. The five image paths land in plain strings first and become optionals after
 * the parse, because a string alone cannot tell an absent option from an empty one. The baud rate
 * leaves here as text, and parse_baudrate converts it in a separate step.
 */
#include "tools/updater/options.h"

#include <memory>

#include <CLI/CLI.hpp>

#include "tools/cli/command_line.h"

namespace tandrel::updater {
namespace {

using cli::switch_option;
using cli::value_option;

// The parser and the strings it writes to live in one object, since the bound strings must stay at
// their address until the parse is done.
struct Table {
    CLI::App app;
    std::string system_image, user_app, network_info, merged_file, test_image;
    Table(std::string description, std::string program)
        : app(std::move(description), std::move(program)) {}
};

}  // namespace

Options parse_options(int argc, char** argv) {
    Options o;
    auto table =
        std::make_unique<Table>(std::string("Zentrik device updater ") + VERSION,
                                cli::program_name(argc > 0 ? argv[0] : nullptr, "updater"));
    CLI::App& app = table->app;
    // -v/--version asks the module for its bootloader version; the tool's own version is -V.
    cli::use_argparse_style(app, "-V");

    auto* f = value_option(app, "-f,--system_image", table->system_image, "FILE",
                           "system image FILE to update with");
    auto* u = value_option(app, "-u,--user_app", table->user_app, "FILE",
                           "user application or user application merged with network "
                           "information FILE to update with");
    auto* n = value_option(app, "-n,--network_info", table->network_info, "FILE",
                           "network info binary FILE to update with");
    auto* m = value_option(app, "-m,--merged_file", table->merged_file, "FILE",
                           "merged FILE to update with");
    // A pair takes two values per use. Refusing extra arguments limits one -r to one pair, so two
    // pairs are written as "-r c1 a.bin -r c2 b.bin".
    app.add_option("-r,--raw", o.raw, "use raw command and FILE pair to update, can have multiple")
        ->type_name("raw_command FILE")
        ->default_str("None")
        ->allow_extra_args(false);
    auto* t = value_option(app, "-t,--test_image", table->test_image, "FILE",
                           "test image FILE to update with");
    value_option(app, "-p,--port", o.port, "PORT",
                 "serial PORT the Zentrik device is connected to, e.g. /dev/ttyUSB0");
    switch_option(app, "-w,--wait", o.wait, "wait for PORT to be available");
    switch_option(app, "-s,--start", o.start, "start the application after update");
    switch_option(app, "-i,--id", o.id, "get ID");
    switch_option(app, "-c,--regcode", o.regcode, "get registration code");
    switch_option(app, "-v,--version", o.version,
                  "get bootloader version (only support 0.9.0 or later)");
    value_option(app, "-b,--baudrate", o.baudrate, "BAUDRATE",
                 "set the serial port BAUDRATE between 9600 and 921600",
                 std::to_string(DEFAULT_BAUDRATE));
    switch_option(app, "-d,--default-port", o.default_port, "use default serial port");
    switch_option(app, "-l,--listen-port", o.listen_port, "listen to serial port");
    switch_option(app, "-x,--debug", o.debug, "interactive debug mode");
    switch_option(app, "-k,--list-ports", o.list_ports, "List all connected serial ports");
    switch_option(app, "--json", o.json,
                  "progress as JSON lines (step, progress, result) on standard output; messages "
                  "go to standard error");
    switch_option(app, "--record", o.record, "write the run into the unit history");

    cli::parse_command_line(app, argc, argv);
    // Needs the finished parse: before it the counts are 0 and the five fields would come out as
    // nullopt. An option given with an empty value still counts, so it yields an empty string and
    // not nullopt.
    auto given = [](CLI::Option* opt, const std::string& value) {
        return opt->count() > 0 ? std::optional<std::string>(value) : std::nullopt;
    };
    o.system_image = given(f, table->system_image);
    o.user_app = given(u, table->user_app);
    o.network_info = given(n, table->network_info);
    o.merged_file = given(m, table->merged_file);
    o.test_image = given(t, table->test_image);
    return o;
}

// The result is not compared with MIN_BAUDRATE or MAX_BAUDRATE: "300" gives 300, and the bounds
// are left to the caller.
std::optional<long long> parse_baudrate(const std::string& text) {
    if (text.empty()) return DEFAULT_BAUDRATE;
    return cli::parse_whole_number(text, cli::NumberSyntax::PYTHON_INT);
}

}  // namespace tandrel::updater
