/*
 * Declares the tool's options on a CLI11 app and leaves the parsing to the shared cli helpers.
 * Each option is tied to a field of one Options object, which is returned once the command line
 * has been read.
 */
#include "tools/ble_update/options.h"

#include <CLI/CLI.hpp>

#include "tools/cli/command_line.h"

namespace tandrel::ble_update {

Options parse_options(int argc, char** argv) {
    Options o;
    // argv[0] is read only when argc is above 0, as a program can be started with no arguments at
    // all.
    CLI::App app(std::string("Zentrik Corvane BLE adapter updater ") + VERSION,
                 cli::program_name(argc > 0 ? argv[0] : nullptr, "ble_update"));
    cli::use_argparse_style(app);
    app.add_option("image", o.image, "BLE adapter firmware IMAGE to program")->type_name("IMAGE");
    // The field starts as NO_PORT, the value port_given() compares against to tell whether a port
    // was named.
    cli::value_option(app, "-p,--port", o.port, "PORT",
                      "serial PORT of the BLE adapter, e.g. /dev/ttyACM1");
    cli::switch_option(app, "-d,--default-port", o.default_port,
                       "use the first Corvane BLE adapter present");
    cli::switch_option(app, "-w,--wait", o.wait,
                       "wait for PORT to be available; without -p or -d the next Corvane BLE "
                       "adapter plugged in is waited for");
    cli::switch_option(app, "--json", o.json,
                       "progress as JSON lines (step, progress, result) on standard output; "
                       "messages go to standard error");
    cli::switch_option(app, "--record", o.record,
                       "write the run into the unit history (this computer's file, sent on to "
                       "the line's server when one is set)");
    // Parsing comes last because it can only recognise options declared by then.
    cli::parse_command_line(app, argc, argv);
    return o;
}

}  // namespace tandrel::ble_update
