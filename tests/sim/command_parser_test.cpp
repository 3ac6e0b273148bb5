/*
 * Cuts a byte stream into commands and checks when each one comes out. The bytes of a case are fed
 * at a single instant and the commands that end on a byte are collected; then the clock is moved
 * and advance() gives up what was still held once INTER_BYTE_TIMEOUT has passed. The table keeps
 * the two results apart, so a command released too early or too late fails its row.
 */
#include "sim/command_parser.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using tandrel::sim::CommandParser;
using tandrel::sim::TimePoint;

namespace {

struct Case {
    const char* name;
    std::vector<std::string> raw;
    std::string input;  // fed at once; then the line goes quiet
    std::vector<std::string> before_timeout;
    std::vector<std::string> after_timeout;
};

// Test names show the case name rather than the bytes of the case.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class SimCommandParserTest : public ::testing::TestWithParam<Case> {};

TEST_P(SimCommandParserTest, SplitsTheStream) {
    const Case& c = GetParam();
    CommandParser parser("UigVbx!soS", c.raw);
    TimePoint t = TimePoint{} + 1h;
    std::vector<std::string> got;
    for (char ch : c.input) {
        for (auto& cmd : parser.feed(static_cast<std::uint8_t>(ch), t)) got.push_back(cmd);
    }
    EXPECT_EQ(got, c.before_timeout);
    // One millisecond short of the timeout nothing may come out, not even a held a4000.
    EXPECT_FALSE(parser.advance(t + CommandParser::INTER_BYTE_TIMEOUT - 1ms));
    std::vector<std::string> late;
    if (auto cmd = parser.advance(t + CommandParser::INTER_BYTE_TIMEOUT)) late.push_back(*cmd);
    EXPECT_EQ(late, c.after_timeout);
    // Once nothing is held there must be no deadline left to wake up for.
    EXPECT_FALSE(parser.next_deadline());
}

INSTANTIATE_TEST_SUITE_P(
    Streams, SimCommandParserTest,
    ::testing::Values(Case{"single", {}, "igV", {"i", "g", "V"}, {}},
                      Case{"unknown_single", {}, "z?", {"z", "?"}, {}},
                      Case{"address_waits_for_quiet", {}, "a4000", {}, {"a4000"}},
                      Case{"five_digits_end_at_once", {}, "a40001", {"a40001"}, {}},
                      Case{"address_ended_by_a_command", {}, "a4000i", {"a4000", "i"}, {}},
                      Case{"bare_a", {}, "az", {"a", "z"}, {}},
                      Case{"raw_exact", {"W1"}, "W1i", {"W1", "i"}, {}},
                      Case{"raw_prefix_of_builtin_waits", {"xyz"}, "x", {}, {"x"}},
                      Case{"raw_cut_short", {"xyz"}, "xyq", {"xy", "q"}, {}},
                      Case{"raw_longer_than_address", {"a4000k"}, "a4000k", {"a4000k"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
