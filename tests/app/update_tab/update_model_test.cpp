/*
 * Checks the matching of progress names to files and the parsing of progress messages, without any
 * window. A table of name pairs runs through one parameterised test; the other two tests look up
 * the bars for a name among four file fields and feed JSON text to the parser.
 */
#include <QFile>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/update_tab/update_progress.h"

namespace {

using tandrel::app::progress_name_matches;

struct MatchCase {
    const char* name;
    const char* file;
    bool matches;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MatchCase. Failures then show the two names and not raw bytes.
void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << c.name << " vs " << c.file;
}

class ProgressNameMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(ProgressNameMatch, WholeFileNameOrMergedPart) {
    EXPECT_EQ(progress_name_matches(GetParam().name, GetParam().file), GetParam().matches);
}

// A name matches when it equals the file or adds a known part in parentheses directly after it. A
// space before the parenthesis, an unknown part or a longer suffix does not match, and an empty
// name does not match an empty file.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressNameMatch,
    ::testing::Values(MatchCase{"/fw/a.bin", "/fw/a.bin", true},
                      MatchCase{"/fw/a.bin.v2", "/fw/a.bin", false},
                      MatchCase{"/fw/a.bin", "/fw/a.bin.v2", false},
                      MatchCase{"/old/fw/a.bin", "/fw/a.bin", false},
                      MatchCase{"/fw/all.bin(system image)", "/fw/all.bin", true},
                      MatchCase{"/fw/all.bin(user application)", "/fw/all.bin", true},
                      MatchCase{"/fw/all.bin(network information)", "/fw/all.bin", true},
                      MatchCase{"/fw/all.bin(system image part 2)", "/fw/all.bin", true},
                      MatchCase{"/fw/all.bin(anything)", "/fw/all.bin", false},
                      MatchCase{"/fw/all.bin (system image)", "/fw/all.bin", false},
                      MatchCase{"/fw/a.bin", "", false}, MatchCase{"", "", false}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(MatchingBars, SameFileInTwoFieldsMatchesBothInTableOrder) {
    const std::array<QString, 4> files{"/fw/x.bin", "/fw/x.bin", "", "/fw/x.bin.v2"};
    EXPECT_EQ(tandrel::app::matching_bars(files, "/fw/x.bin"), (std::vector<int>{0, 1}));
    EXPECT_EQ(tandrel::app::matching_bars(files, "/fw/x.bin.v2"), (std::vector<int>{3}));
    EXPECT_TRUE(tandrel::app::matching_bars(files, "/fw/y.bin").empty());
}

TEST(UpdateMessage, ParsesTheWorkersJsonAndIgnoresAnythingElse) {
    using tandrel::app::parse_update_message;
    const auto step = parse_update_message(R"({"name": "/fw/a.bin", "file_size": 1024})", true);
    ASSERT_TRUE(step);
    EXPECT_EQ(step->name, "/fw/a.bin");
    EXPECT_EQ(step->file_size, 1024);
    const auto begin = parse_update_message(R"({"name": "/fw/\u00e9.bin"})", false);
    ASSERT_TRUE(begin);
    EXPECT_EQ(begin->name, QString::fromUtf8("/fw/\xc3\xa9.bin"));
    // With true as second argument a valid file_size is required: {"name": "a"} is refused here,
    // though a message with just a name parsed above with false. 1.5 is refused as not whole and
    // -128 as negative.
    for (const char* bad : {"", "not json", "[1]", R"({"name": 3})", R"({"file_size": 5})",
                            R"({"name": "a", "file_size": 1.5})", R"({"name": "a"})",
                            R"({"name": "a", "file_size": -128})"})
        EXPECT_FALSE(parse_update_message(bad, true)) << bad;
}

}  // namespace
