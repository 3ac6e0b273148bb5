#pragma once
// Building a tool's option table and reading its command line the way every tool does: the
// argparse-style help, "None"/"False" shown as defaults, the help and usage-error endings, and the
// baud-rate value.
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

namespace tandrel::cli {

// Status of a command line that does not fit the option table.
inline constexpr int USAGE_ERROR_STATUS = 2;

// The program name the help shows: the last part of argv[0], or `fallback` when that is empty.
std::string program_name(const char* argv0, std::string_view fallback);

// An option table with the argparse-style help, -h/--help and the program's version option
// (`version_names`, "--version" unless the tool gives that name another meaning).
void use_argparse_style(CLI::App& app, const std::string& version_names = "--version");

// An option taking one value; the last one given wins.
CLI::Option* value_option(CLI::App& app, const std::string& names, std::string& target,
                          const std::string& metavar, const std::string& help,
                          const std::string& default_text = "None");

// A switch, off by default.
CLI::Option* switch_option(CLI::App& app, const std::string& names, bool& target,
                           const std::string& help);

// Reads argv[1..] into the table. -h/--help prints the help and exits 0, the version option prints
// "<prog> (Zentrik Tandrel) <version>" and exits 0; a command line that does not fit prints the usage and "<prog>: error: ..." on standard error and exits 2.
void parse_command_line(CLI::App& app, int argc, char** argv);

// How a tool reads a number.
enum class NumberSyntax {
    PYTHON_INT,     // as Python's int(): a sign, digits with single underscores between them
    PLAIN_DECIMAL,  // an optional "+" and decimal digits
};

// The whole number in `text` (blanks around it allowed), or nullopt when it is not one. Values
// beyond the long long range are clamped, which keeps them out of any sensible bounds.
std::optional<long long> parse_whole_number(std::string_view text, NumberSyntax syntax);

// Ends the process for a baud rate that is not a number: "Invalid baudrate: <text>\n", status 1.
[[noreturn]] void reject_baudrate(const std::string& text);

}  // namespace tandrel::cli
