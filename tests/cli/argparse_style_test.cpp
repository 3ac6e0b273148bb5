/*
 * Feeds command lines to normalize_arguments and compares the outcome with a table row: either the
 * canonical argument list with its help and version flags, or the exact text of the UsageError it
 * throws. A small CLI::App supplies the options that the arguments are matched against. It is
 * built anew for each row, so nothing set by one command line can reach the next.
 */
#include "tools/cli/argparse_style.h"

#include <gtest/gtest.h>

#include "tools/cli/command_line.h"

namespace {

using tandrel::cli::normalize_arguments;
using tandrel::cli::UsageError;

// A table shaped like the tools': one-value options, switches, a two-value repeatable option and
// two long names sharing a prefix.
struct Table {
    // The options are bound to the variables beside it, so the app and its variables have to live
    // equally long; that is why one struct holds them all.
    CLI::App app{"test tool", "tool"};
    std::string file, port, system;
    bool wait = false, start = false;
    std::vector<std::pair<std::string, std::string>> raw;
    Table() {
        tandrel::cli::use_argparse_style(app);
        tandrel::cli::value_option(app, "-f,--system_image", file, "FILE", "image");
        tandrel::cli::value_option(app, "--system_name", system, "NAME", "name");
        tandrel::cli::value_option(app, "-p,--port", port, "PORT", "port");
        tandrel::cli::switch_option(app, "-w,--wait", wait, "wait");
        tandrel::cli::switch_option(app, "-s,--start", start, "start");
        // One use takes exactly one pair. Without allow_extra_args(false) a vector option would go
        // on collecting pairs after a single -r; here a second pair needs its own -r.
        app.add_option("-r,--raw", raw, "raw")
            ->type_name("raw_command FILE")
            ->allow_extra_args(false);
    }
};

TEST(ArgparseStyle, ReadsArgumentsAsArgparseDoes) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> canonical;  // empty with `error` set: refused
        // An empty text means the row must be accepted, and only then are canonical, help and
        // version compared.
        std::string error;
        bool help = false;
        bool version = false;
    };
    // Bundled letters are read from the left. In "-wsfa.bin", w and s are switches and take
    // nothing, while f needs a value and gets the rest, "a.bin". In "-wq" the rest after w is "q",
    // which a switch cannot take, so the row is refused.
    const std::vector<Case> cases = {
        {{"-f", "a.bin", "-w"}, {"--system_image", "a.bin", "--wait"}, ""},
        {{"--system_image=a.bin"}, {"--system_image", "a.bin"}, ""},
        {{"-fa.bin"}, {"--system_image", "a.bin"}, ""},
        {{"-f=a.bin"}, {"--system_image", "a.bin"}, ""},
        {{"--system_i", "a.bin"}, {"--system_image", "a.bin"}, ""},  // unique prefix
        {{"-wsfa.bin"}, {"--wait", "--start", "--system_image", "a.bin"}, ""},
        {{"-r", "CAL", "x.bin", "-r", "TST", "y.bin"},
         {"--raw", "CAL", "x.bin", "--raw", "TST", "y.bin"},
         ""},
        {{"-p", "-5"}, {"--port", "-5"}, ""},  // a negative number is a value
        {{"-w", "-h", "--bogus"}, {"--wait", "--help"}, "", true},
        // The version option ends the reading where it stands, as help does; prefixes reach it.
        {{"-w", "--version", "--bogus"}, {"--wait", "--version"}, "", false, true},
        {{"--vers", "-f"}, {"--version"}, "", false, true},
        {{"--system", "a"},
         {},
         "ambiguous option: --system could match --system_image, --system_name"},
        {{"-f"}, {}, "argument -f/--system_image: expected one argument"},
        {{"-f", "-w"}, {}, "argument -f/--system_image: expected one argument"},
        {{"-f", "--"}, {}, "argument -f/--system_image: expected one argument"},
        {{"-r", "CAL"}, {}, "argument -r/--raw: expected 2 arguments"},
        {{"--raw=CAL"}, {}, "argument -r/--raw: expected 2 arguments"},
        {{"--wait=yes"}, {}, "argument -w/--wait: ignored explicit argument 'yes'"},
        {{"-wq"}, {}, "argument -w/--wait: ignored explicit argument 'q'"},
        {{"stray", "-w", "--bogus"}, {}, "unrecognized arguments: stray --bogus"},
        {{"-w", "--", "-s"}, {}, "unrecognized arguments: -- -s"},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        Table t;
        if (!c.error.empty()) {
            try {
                normalize_arguments(t.app, c.args);
                // Reached only when no UsageError was thrown; the failure is recorded and the loop
                // goes on with the next row.
                ADD_FAILURE() << "accepted";
            } catch (const UsageError& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
            continue;
        }
        const auto result = normalize_arguments(t.app, c.args);
        EXPECT_EQ(result.canonical, c.canonical);
        EXPECT_EQ(result.help, c.help);
        EXPECT_EQ(result.version, c.version);
    }
}

}  // namespace
