#include "tools/log_util/options.h"

#include <climits>

#include <CLI/CLI.hpp>

#include "tools/cli/command_line.h"
#include "tools/cli/console.h"

namespace tandrel::log_util {
namespace {

using tandrel::cli::switch_option;
using tandrel::cli::value_option;

constexpr const char* DESCRIPTION = "Zentrik device log decoder";

}  // namespace

Options parse_options(int argc, char** argv) {
    Options o;
    std::string input_file;
    std::string baudrate = std::to_string(DEFAULT_BAUDRATE);
    CLI::App app(DESCRIPTION, tandrel::cli::program_name(argc > 0 ? argv[0] : nullptr, "log_util"));
    tandrel::cli::use_argparse_style(app);

    auto* i = value_option(app, "-i,--ifile", input_file, "FILE", "decode local log FILE", "None");
    auto* output = value_option(app, "-o,--ofile", o.output_file, "FILE", "write log to FILE",
                 DEFAULT_OUTPUT_FILE);
    value_option(app, "-p,--port", o.port, "PORT",
                 "serial PORT the Zentrik device is connected to, e.g. /dev/ttyUSB0", NO_PORT);
    switch_option(app, "-w,--wait", o.wait, "wait for PORT to be available");
    switch_option(app, "-x,--purge", o.purge, "purge the log");
    value_option(app, "-b,--baudrate", baudrate, "BAUDRATE", "set the serial port BAUDRATE",
                 std::to_string(DEFAULT_BAUDRATE));
    switch_option(app, "-d,--default-port", o.default_port, "use default serial port");
    switch_option(app, "--record", o.record, "write a purge into the unit history");

    tandrel::cli::parse_command_line(app, argc, argv);
    if (i->count() > 0) o.input_file = input_file;
    o.output_given = output->count() > 0;

    // Checked now, so that nobody plugs a module in only to be told the command line was wrong.
    auto rate = parse_baudrate(baudrate);
    if (!rate) tandrel::cli::reject_baudrate(baudrate);
    o.baudrate = *rate;
    if (!o.decode_only() && (!o.purge || o.output_given) && o.output_file.empty())
        tandrel::cli::finish(1, "No file to write the log to: -o needs a file name\n");
    return o;
}

std::optional<unsigned> parse_baudrate(const std::string& text) {
    auto value = tandrel::cli::parse_whole_number(text, tandrel::cli::NumberSyntax::PLAIN_DECIMAL);
    // The upper bound guards the cast: 4294967296 would otherwise turn into 0 where unsigned has
    // 32 bits.
    if (!value || *value <= 0 || *value > UINT_MAX) return std::nullopt;
    return static_cast<unsigned>(*value);
}

}  // namespace tandrel::log_util
