/*
 * Gives a CLI11 app the help layout and argument rules of Python's argparse. One half renders:
 * argparse_usage and make_help turn the app's options into text, wrapped to the width from
 * argparse_width. The other half reads: normalize_arguments runs a Reader once over the words,
 * turning abbreviations, glued values and joined switches into canonical names and separate
 * values, or throwing UsageError. Both halves use is_positional and value_count, so what the help
 * shows and what is accepted follow the same view of an option.
 */
#include "tools/cli/argparse_style.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>

#include "tools/cli/terminal_width.h"

namespace tandrel::cli {
namespace {

constexpr int INDENT = 2;              // options are indented under "options:"
constexpr int MAX_HELP_POSITION = 24;  // column where help texts start
// Help texts get at least this many columns, even where the line then runs past a very narrow
// terminal.
constexpr int MIN_HELP_WIDTH = 11;
constexpr double SHORT_PROG_SHARE = 0.75;  // a program name this short keeps usage beside it

// Option strings as shown: short names first, then long ones, each with its dashes.
std::vector<std::string> option_strings(const CLI::Option& opt) {
    std::vector<std::string> names;
    for (const auto& s : opt.get_snames()) names.push_back("-" + s);
    for (const auto& l : opt.get_lnames()) names.push_back("--" + l);
    return names;
}

// An argument named by its place, not by a dash option (the tool's IMAGE, say).
bool is_positional(const CLI::Option& opt) {
    return opt.get_snames().empty() && opt.get_lnames().empty();
}

// 0 marks a switch; a larger number is how many words take() collects as values. The clamp keeps a
// negative minimum from reaching those comparisons.
int value_count(const CLI::Option& opt) {
    return std::max(0, opt.get_items_expected_min());
}

// "-f FILE, --system_image FILE" or "-w, --wait".
std::string invocation(const CLI::Option& opt) {
    if (is_positional(opt)) return opt.get_type_name();
    std::string result;
    for (const auto& name : option_strings(opt)) {
        if (!result.empty()) result += ", ";
        result += name;
        if (value_count(opt) > 0) result += " " + opt.get_type_name();
    }
    return result;
}

// "[-f FILE]" or "[-w]".
std::string usage_part(const CLI::Option& opt) {
    if (is_positional(opt)) return opt.get_type_name();
    // front() is the short name where there is one. The list cannot be empty here, since an option
    // without names is positional and has returned above.
    std::string part = "[" + option_strings(opt).front();
    if (value_count(opt) > 0) part += " " + opt.get_type_name();
    return part + "]";
}

// Greedy fill on blanks; a word longer than the width is cut, as textwrap does.
std::vector<std::string> wrap(const std::string& text, std::size_t width) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) {
        // With a width of 5, "abcdefgh" becomes "abcde" and "fgh".
        while (w.size() > width) {
            words.push_back(w.substr(0, width));
            w.erase(0, width);
        }
        words.push_back(w);
    }
    std::vector<std::string> lines;
    std::string line;
    for (const auto& w : words) {
        // The 1 is the joining blank: with a width of 10, a line of 5 takes a word of 4 but not
        // one of 5.
        if (!line.empty() && line.size() + 1 + w.size() > width) {
            lines.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + w;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

std::string help_text(const CLI::App& app, const CLI::Option& opt) {
    std::string text = opt.get_description();
    // Help, version and positionals show no default, as they have none that would tell the user
    // anything.
    if (&opt != app.get_help_ptr() && &opt != app.get_version_ptr() && !is_positional(opt))
        text += " (default: " + opt.get_default_str() + ")";
    return text;
}

// argparse shows the program's file name; the tools always set it, "prog" is a last resort.
std::string program_name(const CLI::App& app) {
    std::string name = app.get_name();
    return name.empty() ? "prog" : name;
}

// Parts joined by blanks into lines no wider than `width`; later lines start with `indent`.
std::vector<std::string> usage_lines(const std::vector<std::string>& parts, std::size_t width,
                                     const std::string& indent, std::size_t first_offset) {
    std::vector<std::string> lines;
    std::string line;
    // Each part is counted with a blank before it, but the first part of a line has none, hence
    // the 1 taken off. With an offset of 7, a first part of 10 characters gives 6 + 10 + 1 = 17,
    // the true column.
    std::size_t line_len = first_offset - 1;
    for (const auto& part : parts) {
        // The test for an empty line lets a part wider than the width stand on a line of its own
        // instead of pushing an empty line first.
        if (line_len + 1 + part.size() > width && !line.empty()) {
            lines.push_back(line);
            line.clear();
            line_len = indent.size() - 1;
        }
        line += (line.empty() ? "" : " ") + part;
        line_len += part.size() + 1;
    }
    if (!line.empty()) lines.push_back(line);
    // The first line stays without indent because the caller decides what stands before it.
    for (std::size_t i = 1; i < lines.size(); ++i) lines[i] = indent + lines[i];
    return lines;
}

}  // namespace

// COLUMNS goes before the terminal's own width, and 80 is used when neither gives a positive
// number; atoi turns text that is no number into 0, which falls through as well. Two columns are
// kept free, so 80 gives 78.
int argparse_width() {
    int columns = 0;
    if (const char* env = std::getenv("COLUMNS")) columns = std::atoi(env);
    if (columns <= 0) columns = terminal_columns();
    if (columns <= 0) columns = 80;
    return columns - 2;
}

std::string argparse_usage(const CLI::App& app) {
    const std::string prefix = "usage: ";
    const std::string prog = program_name(app);
    // The clamp matters because a negative width would become a huge one in size_t, and nothing
    // would wrap.
    const auto width = static_cast<std::size_t>(std::max(argparse_width(), 1));
    std::vector<std::string> parts;
    // Positionals follow the options, as argparse shows them.
    for (const CLI::Option* opt : app.get_options())
        if (!is_positional(*opt)) parts.push_back(usage_part(*opt));
    for (const CLI::Option* opt : app.get_options())
        if (is_positional(*opt)) parts.push_back(usage_part(*opt));

    std::string flat = prog;
    for (const auto& p : parts) flat += " " + p;
    if (prefix.size() + flat.size() <= width) return prefix + flat + "\n";

    std::vector<std::string> lines;
    // With a width of 78 the limit is 58.5, so after the 7 characters of "usage: " a name of up to
    // 51 characters keeps its options beside it.
    if (prefix.size() + prog.size() <= SHORT_PROG_SHARE * static_cast<double>(width)) {
        // Later lines align with the first option after the name: for "ble_update" that is 7 + 10
        // + 1 = 18 blanks.
        std::string indent(prefix.size() + prog.size() + 1, ' ');
        // The name joins the parts so that its length counts towards the first line.
        parts.insert(parts.begin(), prog);
        lines = usage_lines(parts, width, indent, prefix.size());
    } else {
        std::string indent(prefix.size(), ' ');
        lines = usage_lines(parts, width, indent, indent.size());
        // Here the long name has a line to itself, so the first line of options needs the indent
        // that usage_lines leaves off.
        if (!lines.empty()) lines.front() = indent + lines.front();
        lines.insert(lines.begin(), prog);
    }
    std::string result = prefix;
    for (std::size_t i = 0; i < lines.size(); ++i) result += (i ? "\n" : "") + lines[i];
    return result + "\n";
}

std::string argparse_error(const CLI::App& app, const std::string& message) {
    return argparse_usage(app) + program_name(app) + ": error: " + message + "\n";
}

// Builds the whole help from the app's options; the name and mode CLI11 passes are not used.
// Column positions are worked out over all options first, so that both sections align.
std::string ArgparseFormatter::make_help(const CLI::App* app, std::string,
                                         CLI::AppFormatMode) const {
    const int width = argparse_width();
    std::size_t longest = 0;
    for (const CLI::Option* opt : app->get_options())
        longest = std::max(longest, invocation(*opt).size() + INDENT);
    // On a narrow terminal the help column moves left to leave 20 columns for text: a width of 30
    // puts it at 10. The floor of 4 keeps action_width from going below 0 for a listed option.
    const int max_help_position = std::min(MAX_HELP_POSITION, std::max(width - 20, INDENT * 2));
    const int help_position = std::min(static_cast<int>(longest) + 2, max_help_position);
    const auto help_width =
        static_cast<std::size_t>(std::max(width - help_position, MIN_HELP_WIDTH));
    // The room for an invocation between the indent and the two blanks before the help. With a
    // width of 78 and a longest invocation of 20, the help column is 24 and this is 20, so that
    // invocation still fits beside its help.
    const auto action_width = static_cast<std::size_t>(help_position - INDENT - 2);

    std::string out = argparse_usage(*app) + "\n";
    if (!app->get_description().empty()) {
        for (const auto& line : wrap(app->get_description(), static_cast<std::size_t>(width)))
            out += line + "\n";
        out += "\n";
    }
    const std::string indent(INDENT, ' ');
    auto section = [&](const char* title, bool positional) {
        bool any = false;
        for (const CLI::Option* opt : app->get_options()) {
            if (is_positional(*opt) != positional) continue;
            // The title waits for the first matching option, so an empty group leaves no heading.
            if (!any) out += std::string(title) + ":\n";
            any = true;
            std::string header = invocation(*opt);
            auto lines = wrap(help_text(*app, *opt), help_width);
            if (header.size() <= action_width) {
                header.resize(action_width, ' ');
                out += indent + header + "  " + (lines.empty() ? "" : lines.front()) + "\n";
            } else {
                // An invocation too long for its column takes a line of its own, and the help
                // starts on the next one at the usual column.
                out += indent + header + "\n";
                if (!lines.empty()) out += std::string(help_position, ' ') + lines.front() + "\n";
            }
            for (std::size_t i = 1; i < lines.size(); ++i)
                out += std::string(help_position, ' ') + lines[i] + "\n";
        }
        if (any && positional) out += "\n";
    };
    section("positional arguments", true);
    section("options", false);
    return out;
}

namespace {

// One pass over the words. `next` is shared: run() takes a word from it and take() moves it past
// the values it collects, so no word is read twice. app and args are held by reference and must
// outlive the reader.
struct Reader {
    const CLI::App& app;
    const std::vector<std::string>& args;
    std::size_t next = 0;
    NormalizedArguments result;
    // Unrecognised words are kept rather than thrown at once, so a later -h still gives the help
    // and missing positionals are reported first.
    std::vector<std::string> extras;

    // In the app's order, which decides both which positional a word fills and which names are
    // reported missing.
    std::vector<const CLI::Option*> positionals() const {
        std::vector<const CLI::Option*> found;
        for (const CLI::Option* opt : app.get_options())
            if (is_positional(*opt)) found.push_back(opt);
        return found;
    }

    // A word that is not an option fills the next positional, if one is left.
    void take_word(const std::string& word) {
        if (result.positionals.size() < positionals().size()) {
            result.positionals.push_back(word);
        } else {
            extras.push_back(word);
        }
    }

    const CLI::Option* find_exact(const std::string& name) const {
        for (const CLI::Option* opt : app.get_options()) {
            for (const auto& s : option_strings(*opt))
                if (s == name) return opt;
        }
        return nullptr;
    }

    // Long options that start with `prefix`, each once.
    std::vector<std::pair<const CLI::Option*, std::string>> long_matches(
        const std::string& prefix) const {
        std::vector<std::pair<const CLI::Option*, std::string>> found;
        for (const CLI::Option* opt : app.get_options()) {
            for (const auto& l : opt->get_lnames()) {
                std::string name = "--" + l;
                if (name.rfind(prefix, 0) == 0) found.emplace_back(opt, name);
            }
        }
        return found;
    }

    static bool is_negative_number(const std::string& s) {
        // Takes "-5", "-.5" and "-1.25", but not "-1e3" or "-5.".
        static const std::regex negative(R"(^-\d+$|^-\d*\.\d+$)");
        return std::regex_match(s, negative);
    }

    // A word that argparse reads as an option, never as a value.
    bool looks_like_option(const std::string& s) const {
        // A lone "-" is an ordinary word.
        if (s.size() < 2 || s[0] != '-') return false;
        // Declared names come before the number test, so an option called "-1" would still be
        // found.
        if (find_exact(s)) return true;
        if (is_negative_number(s)) return false;
        // An unknown dash word counts as an option unless it holds a blank: "-x" does, "-my file"
        // is a value.
        return s.find(' ') == std::string::npos;
    }

    static std::string display_name(const CLI::Option& opt) {
        std::string name;
        for (const auto& s : option_strings(opt)) name += (name.empty() ? "" : "/") + s;
        return name;
    }

    [[noreturn]] static void fail(const CLI::Option& opt, const std::string& message) {
        throw UsageError("argument " + display_name(opt) + ": " + message);
    }

    static std::string quoted(const std::string& s) {
        // Python's repr of a plain string.
        std::string q = s.find('\'') != std::string::npos && s.find('"') == std::string::npos
                            ? "\"" + s + "\""
                            : "'" + s + "'";
        return q;
    }

    // Records one option with its values; the values come from `explicit_value` (after "=" or
    // glued to a short option) or from the following words.
    void take(const CLI::Option& opt, const std::optional<std::string>& explicit_value) {
        const int count = value_count(opt);
        // The first long name stands for the option however it was typed, the first short one if
        // it has no long name: "-p X" and "--port=X" both become "--port", "X".
        std::string canonical = opt.get_lnames().empty() ? "-" + opt.get_snames().front()
                                                         : "--" + opt.get_lnames().front();
        if (count == 0) {
            // A switch cannot take a value, so "--wait=1" is refused instead of dropping the "1".
            if (explicit_value) fail(opt, "ignored explicit argument " + quoted(*explicit_value));
            if (&opt == app.get_help_ptr()) result.help = true;
            if (&opt == app.get_version_ptr()) result.version = true;
            result.canonical.push_back(canonical);
            return;
        }
        const std::string expected = count == 1
                                         ? "expected one argument"
                                         : "expected " + std::to_string(count) + " arguments";
        std::vector<std::string> values;
        if (explicit_value) {
            // Text glued to an option is a single value, so it can only satisfy an option that
            // wants exactly one.
            if (count != 1) fail(opt, expected);
            values.push_back(*explicit_value);
        } else {
            for (int i = 0; i < count; ++i) {
                // Running out of words, "--" or another option ends the values early. So "-p -w"
                // fails with "expected one argument" and does not take "-w" as the port.
                if (next >= args.size() || args[next] == "--" || looks_like_option(args[next]))
                    fail(opt, expected);
                values.push_back(args[next++]);
            }
        }
        result.canonical.push_back(canonical);
        for (auto& v : values) result.canonical.push_back(std::move(v));
    }

    void read_long(const std::string& word) {
        auto eq = word.find('=');
        // Only the first "=" divides: "--port=a=b" gives the value "a=b". Without "=", substr
        // takes the whole word. "--port=" gives an empty value, which is not the same as none.
        std::string name = word.substr(0, eq);
        std::optional<std::string> value;
        if (eq != std::string::npos) value = word.substr(eq + 1);
        const CLI::Option* opt = find_exact(name);
        if (!opt) {
            // Abbreviations are tried only after an exact match fails, so a full name that also
            // begins a longer one is not ambiguous. "--rec" is taken as "--record" when no other
            // long name starts that way.
            auto matches = long_matches(name);
            if (matches.size() > 1) {
                std::string list;
                for (const auto& m : matches) list += (list.empty() ? "" : ", ") + m.second;
                throw UsageError("ambiguous option: " + word + " could match " + list);
            }
            if (matches.empty()) {
                extras.push_back(word);
                return;
            }
            opt = matches.front().first;
        }
        take(*opt, value);
    }

    // "-f", "-f=VALUE", "-fVALUE", or switches run together ("-wx", "-wfFILE").
    void read_short(const std::string& word) {
        if (const CLI::Option* opt = find_exact(word)) return take(*opt, std::nullopt);
        auto eq = word.find('=');
        // Tried before the glued form, so that "-p=X" gives "X" and not "=X".
        if (eq != std::string::npos) {
            if (const CLI::Option* opt = find_exact(word.substr(0, eq)))
                return take(*opt, word.substr(eq + 1));
        }
        const CLI::Option* opt = find_exact(word.substr(0, 2));
        if (!opt) {
            extras.push_back(word);
            return;
        }
        std::string rest = word.substr(2);
        // Each pass records one switch and moves to the next letter. "-wpX" records -w, finds -p,
        // which wants a value, and leaves the loop with "X" as that value. A letter that names no
        // option is an error on the switch before it.
        while (value_count(*opt) == 0 && !rest.empty()) {
            const CLI::Option* following = find_exact("-" + rest.substr(0, 1));
            if (!following) fail(*opt, "ignored explicit argument " + quoted(rest));
            take(*opt, std::nullopt);
            opt = following;
            rest.erase(0, 1);
        }
        // With nothing left over, an option that wants a value takes it from the next word, so
        // "-wp X" works like "-w -p X".
        take(*opt, rest.empty() ? std::nullopt : std::optional<std::string>(rest));
    }

    void run() {
        // Help and version end the reading where they stand, as argparse's actions do.
        while (next < args.size() && !result.help && !result.version) {
            const std::string& word = args[next++];
            if (word == "--") {
                // Everything after it is positional; with no positional left to fill, argparse
                // reports the separator among the unrecognized arguments too.
                if (result.positionals.size() >= positionals().size()) extras.push_back(word);
                while (next < args.size()) take_word(args[next++]);
                break;
            }
            // Plain words, a lone "-" and negative numbers that are not declared names end up
            // here.
            if (!looks_like_option(word)) {
                take_word(word);
            } else if (word.rfind("--", 0) == 0) {
                read_long(word);
            } else {
                read_short(word);
            }
        }
        // Returning before the checks below lets "-h" work without the required positionals.
        if (result.help || result.version) return;
        const auto wanted = positionals();
        // Positionals fill from the left, so the missing ones are those from the count already
        // filled onwards.
        if (result.positionals.size() < wanted.size()) {
            std::string list;
            for (std::size_t i = result.positionals.size(); i < wanted.size(); ++i)
                list += (list.empty() ? "" : ", ") + wanted[i]->get_type_name();
            throw UsageError("the following arguments are required: " + list);
        }
        if (!extras.empty()) {
            std::string list;
            for (const auto& e : extras) list += (list.empty() ? "" : " ") + e;
            throw UsageError("unrecognized arguments: " + list);
        }
    }
};

}  // namespace

// args must not include the program's name, which would be taken as the first positional.
// UsageError passes through to the caller, and no partial result is returned.
NormalizedArguments normalize_arguments(const CLI::App& app, const std::vector<std::string>& args) {
    Reader reader{app, args, 0, {}, {}};
    reader.run();
    return std::move(reader.result);
}

}  // namespace tandrel::cli
