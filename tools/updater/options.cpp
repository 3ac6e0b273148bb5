#include "tools/updater/options.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <memory>

#include <CLI/CLI.hpp>

#include "tools/cli/argparse_style.h"
#include "tools/updater/console.h"

namespace tandrel::updater {
namespace {

constexpr int USAGE_ERROR_STATUS = 2;

struct Table {
    CLI::App app;
    std::string system_image, user_app, network_info, merged_file, test_image;
    Table(std::string description, std::string program)
        : app(std::move(description), std::move(program)) {}
};

CLI::Option* value_option(CLI::App& app, const std::string& names, std::string& target,
                          const std::string& metavar, const std::string& help,
                          const std::string& default_text = "None") {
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
    return p.empty() ? "updater" : p;
}

}  // namespace

Options parse_options(int argc, char** argv) {
    Options o;
    auto table = std::make_unique<Table>(std::string("Zentrik device updater ") + VERSION,
                                         basename_of(argc > 0 ? argv[0] : nullptr));
    CLI::App& app = table->app;
    app.formatter(std::make_shared<cli::ArgparseFormatter>());
    app.set_help_flag("-h,--help", "show this help message and exit");

    auto* f = value_option(app, "-f,--system_image", table->system_image, "FILE",
                           "system image FILE to update with");
    auto* u = value_option(app, "-u,--user_app", table->user_app, "FILE",
                           "user application or user application merged with network "
                           "information FILE to update with");
    auto* n = value_option(app, "-n,--network_info", table->network_info, "FILE",
                           "network info binary FILE to update with");
    auto* m = value_option(app, "-m,--merged_file", table->merged_file, "FILE",
                           "merged FILE to update with");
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

    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    try {
        cli::NormalizedArguments normalized = cli::normalize_arguments(app, args);
        if (normalized.help) {
            out(app.help());
            finish(0);
        }
        std::reverse(normalized.canonical.begin(), normalized.canonical.end());  // CLI11 pops
        app.parse(normalized.canonical);
    } catch (const cli::UsageError& e) {
        finish(USAGE_ERROR_STATUS, cli::argparse_error(app, e.what()));
    } catch (const CLI::ParseError& e) {
        finish(USAGE_ERROR_STATUS, cli::argparse_error(app, e.what()));
    }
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

std::optional<long long> parse_baudrate(const std::string& text) {
    auto is_blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    auto begin = std::find_if_not(text.begin(), text.end(), is_blank);
    auto end = std::find_if_not(text.rbegin(), std::make_reverse_iterator(begin), is_blank).base();
    std::string s(begin, end);
    if (text.empty()) return DEFAULT_BAUDRATE;
    bool negative = false;
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i >= s.size()) return std::nullopt;
    long long value = 0;
    bool previous_digit = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c == '_' && previous_digit && i + 1 < s.size() &&
            std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
            previous_digit = false;
            continue;
        }
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        previous_digit = true;
        int digit = c - '0';
        value = value > (LLONG_MAX - digit) / 10 ? LLONG_MAX : value * 10 + digit;
    }
    return negative ? -value : value;
}

}  // namespace tandrel::updater
