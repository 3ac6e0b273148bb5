#include "tools/log_util/options.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <memory>

#include <CLI/CLI.hpp>

#include "tools/cli/argparse_style.h"
#include "tools/log_util/console.h"

namespace tandrel::log_util {
namespace {

using tandrel::cli::argparse_error;

constexpr int USAGE_ERROR_STATUS = 2;
constexpr const char* DESCRIPTION = "Zentrik device log decoder";

CLI::Option* value_option(CLI::App& app, const std::string& names, std::string& target,
                          const std::string& metavar, const std::string& help,
                          const std::string& default_text) {
    return app.add_option(names, target, help)
        ->type_name(metavar)
        ->default_str(default_text)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

CLI::Option* switch_option(CLI::App& app, const std::string& names, bool& target,
                           const std::string& help) {
    return app.add_flag(names, target, help)->default_str("False");
}

std::string basename_of(const char* path) {
    std::string p = path ? path : "";
    auto slash = p.rfind('/');
    p = slash == std::string::npos ? p : p.substr(slash + 1);
    return p.empty() ? "log_util" : p;
}

}  // namespace

Options parse_options(int argc, char** argv) {
    Options o;
    std::string input_file;
    std::string baudrate = std::to_string(DEFAULT_BAUDRATE);
    CLI::App app(DESCRIPTION, basename_of(argc > 0 ? argv[0] : nullptr));
    app.formatter(std::make_shared<tandrel::cli::ArgparseFormatter>());
    app.set_help_flag("-h,--help", "show this help message and exit");

    auto* i = value_option(app, "-i,--ifile", input_file, "FILE", "decode local log FILE", "None");
    value_option(app, "-o,--ofile", o.output_file, "FILE", "write log to FILE",
                 DEFAULT_OUTPUT_FILE);
    value_option(app, "-p,--port", o.port, "PORT",
                 "serial PORT the Zentrik device is connected to, e.g. /dev/ttyUSB0", NO_PORT);
    switch_option(app, "-w,--wait", o.wait, "wait for PORT to be available");
    switch_option(app, "-x,--purge", o.purge, "purge the log");
    value_option(app, "-b,--baudrate", baudrate, "BAUDRATE", "set the serial port BAUDRATE",
                 std::to_string(DEFAULT_BAUDRATE));
    switch_option(app, "-d,--default-port", o.default_port, "use default serial port");

    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    try {
        auto normalized = tandrel::cli::normalize_arguments(app, args);
        if (normalized.help) {
            out(app.help());
            finish(0);
        }
        std::reverse(normalized.canonical.begin(), normalized.canonical.end());  // CLI11 pops
        app.parse(normalized.canonical);
    } catch (const tandrel::cli::UsageError& e) {
        finish(USAGE_ERROR_STATUS, argparse_error(app, e.what()));
    } catch (const CLI::ParseError& e) {
        finish(USAGE_ERROR_STATUS, argparse_error(app, e.what()));
    }
    if (i->count() > 0) o.input_file = input_file;

    // Checked now, so that nobody plugs a module in only to be told the command line was wrong.
    auto rate = parse_baudrate(baudrate);
    if (!rate) finish(1, "Invalid baudrate: " + baudrate + "\n");
    o.baudrate = *rate;
    if (!o.decode_only() && !o.purge && o.output_file.empty())
        finish(1, "No file to write the log to: -o needs a file name\n");
    return o;
}

std::optional<unsigned> parse_baudrate(const std::string& text) {
    auto is_blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    auto begin = std::find_if_not(text.begin(), text.end(), is_blank);
    auto end = std::find_if_not(text.rbegin(), std::make_reverse_iterator(begin), is_blank).base();
    if (begin != end && *begin == '+') ++begin;
    if (begin == end) return std::nullopt;
    unsigned long long value = 0;
    for (auto it = begin; it != end; ++it) {
        if (!std::isdigit(static_cast<unsigned char>(*it))) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(*it - '0');
        if (value > UINT_MAX) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return static_cast<unsigned>(value);
}

}  // namespace tandrel::log_util
