#pragma once
// The command-line tools behave like classic argparse tools, which is what the production scripts
// that drive them were written against: the same help layout (defaults shown, help column 24,
// wrapped to the terminal), the same way of reading the arguments (unique long-option prefixes,
// "--opt=value", "-fVALUE", combined switches, values never taken from option-like words) and
// the same error lines ("<prog>: error: ...", status 2). CLI11 holds the option table.
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace tandrel::cli {

// Help text for an option table: "usage: ...", the description, "options:" and one entry per
// option in the order they were added.
class ArgparseFormatter : public CLI::FormatterBase {
  public:
    std::string make_help(const CLI::App* app, std::string name,
                          CLI::AppFormatMode mode) const override;
};

// "usage: prog [-h] [-f FILE] ...\n", wrapped under the program name.
std::string argparse_usage(const CLI::App& app);

// "usage: ...", then "<prog>: error: <message>" and a line end: what a rejected command line prints
// on standard error.
std::string argparse_error(const CLI::App& app, const std::string& message);

// The width help is wrapped to: $COLUMNS or the terminal's width (80 when neither), minus 2.
int argparse_width();

// A command line that does not fit the option table; the text is argparse's message.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct NormalizedArguments {
    bool help = false;                     // -h/--help was met: print help, exit 0
    bool version = false;                  // the version option was met: print it, exit 0
    std::vector<std::string> canonical;    // "--long" followed by its values, in given order
    std::vector<std::string> positionals;  // words for the positional arguments, in order
};

// Reads the arguments as argparse does, left to right, and rewrites them into a form CLI11 parses
// unambiguously. Throws UsageError for a missing value, an ambiguous prefix, a value given to a
// switch, and (after everything else) any unrecognized arguments.
NormalizedArguments normalize_arguments(const CLI::App& app, const std::vector<std::string>& args);

}  // namespace tandrel::cli
