/*
 * Sets up a CLI11 option table with argparse's look and turns a command line into option values or
 * an ending of the process. The style must be applied before parsing, because the help and version
 * options are looked up in the table. Arguments pass through normalize_arguments first, and CLI11
 * then parses the rewritten words; either stage's error ends with status 2.
 */
#include "tools/cli/command_line.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <memory>
#include <vector>

#include "common/version.h"
#include "tools/cli/argparse_style.h"
#include "tools/cli/console.h"

namespace tandrel::cli {

std::string program_name(const char* argv0, std::string_view fallback) {
    std::string p = argv0 ? argv0 : "";
    // Windows gives the program's full path with backslashes.
    auto slash = p.find_last_of("/\\");
    p = slash == std::string::npos ? p : p.substr(slash + 1);
    return p.empty() ? std::string(fallback) : p;
}

void use_argparse_style(CLI::App& app, const std::string& version_names) {
    app.formatter(std::make_shared<ArgparseFormatter>());
    app.set_help_flag("-h,--help", "show this help message and exit");
    // Answered by parse_command_line itself, as the help is.
    app.set_version_flag(version_names, std::string(), "show program's version number and exit");
}

CLI::Option* value_option(CLI::App& app, const std::string& names, std::string& target,
                          const std::string& metavar, const std::string& help,
                          const std::string& default_text) {
    // The default text only feeds the help; without the option, target keeps the caller's value.
    return app.add_option(names, target, help)
        ->type_name(metavar)
        ->default_str(default_text)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

CLI::Option* switch_option(CLI::App& app, const std::string& names, bool& target,
                           const std::string& help) {
    return app.add_flag(names, target, help)->default_str("False");
}

void parse_command_line(CLI::App& app, int argc, char** argv) {
    // With argc 0 both ends are argv itself, so the list is empty.
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    try {
        NormalizedArguments normalized = normalize_arguments(app, args);
        if (normalized.help) {
            out(app.help());
            finish(0);
        }
        if (normalized.version) {
            out(version_line(app.get_name()) + "\n");
            finish(0);
        }
        if (!normalized.positionals.empty()) {
            // After "--" CLI11 takes each word as positional, even one starting with a dash.
            normalized.canonical.push_back("--");
            for (auto& word : normalized.positionals) normalized.canonical.push_back(word);
        }
        std::reverse(normalized.canonical.begin(), normalized.canonical.end());  // CLI11 pops
        app.parse(normalized.canonical);
    } catch (const UsageError& e) {
        finish(USAGE_ERROR_STATUS, argparse_error(app, e.what()));
    } catch (const CLI::ParseError& e) {
        finish(USAGE_ERROR_STATUS, argparse_error(app, e.what()));
    }
}

std::optional<long long> parse_whole_number(std::string_view text, NumberSyntax syntax) {
    auto is_blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    auto is_digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    auto begin = std::find_if_not(text.begin(), text.end(), is_blank);
    // The backward search stops at begin, so all-blank text gives an empty view, rejected below.
    auto end = std::find_if_not(text.rbegin(), std::make_reverse_iterator(begin), is_blank).base();
    std::string_view s(begin, static_cast<std::size_t>(end - begin));
    const bool python = syntax == NumberSyntax::PYTHON_INT;
    bool negative = false;
    std::size_t i = 0;
    // In PLAIN_DECIMAL a "-" is not consumed here, so "-5" fails the digit test in the loop.
    if (i < s.size() && (s[i] == '+' || (python && s[i] == '-'))) negative = s[i++] == '-';
    if (i >= s.size()) return std::nullopt;
    long long value = 0;
    bool previous_digit = false;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        // An underscore needs a digit on both sides: "1_2" gives 12, while "_1", "1__2" and "1_"
        // give nullopt.
        if (python && c == '_' && previous_digit && i + 1 < s.size() && is_digit(s[i + 1])) {
            previous_digit = false;
            continue;
        }
        if (!is_digit(c)) return std::nullopt;
        previous_digit = true;
        const int digit = c - '0';
        // Testing before multiplying avoids signed overflow. Once clamped, value stays at
        // LLONG_MAX, but later characters are still checked, so a long number with a stray letter
        // is rejected.
        value = value > (LLONG_MAX - digit) / 10 ? LLONG_MAX : value * 10 + digit;
    }
    // Negation cannot overflow, since value is at most LLONG_MAX; negative numbers therefore clamp
    // at -LLONG_MAX.
    return negative ? -value : value;
}

void reject_baudrate(const std::string& text) {
    finish(1, "Invalid baudrate: " + text + "\n");
}

}  // namespace tandrel::cli
