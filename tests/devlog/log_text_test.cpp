/*
 * Checks the text helpers that log entries are built from and printed with, using literal expected
 * strings. Bytes become hex, pieces are joined into an optional detail, time stamps become UTC
 * dates, and finished entries become the report. Absent and empty text are kept apart while a
 * detail is joined, but the report prints them alike.
 */
#include "tools/devlog/log_text.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/devlog/test_support.h"

namespace {

using namespace devlog_test;
using std::nullopt;
using tandrel::devlog::LogEntry;

TEST(BytesToStr, LowerCaseHexSeparatedBySpaces) {
    using tandrel::devlog::bytes_to_str;
    EXPECT_EQ(bytes_to_str({}), "");
    EXPECT_EQ(bytes_to_str(hex("0b")), "0b");
    EXPECT_EQ(bytes_to_str(hex("0b 00 00 00")), "0b 00 00 00");
    // hex() reads either letter case, so the lower case seen here comes from bytes_to_str alone.
    EXPECT_EQ(bytes_to_str(hex("AB CD EF 10 ff")), "ab cd ef 10 ff");
}

TEST(AppendNewline, StartsOrExtendsTheDetail) {
    using tandrel::devlog::append_newline;
    std::optional<std::string> detail;
    // An absent detail takes the text as it is; a line break in front would leave a blank first
    // line.
    append_newline(detail, "first");
    EXPECT_EQ(detail, "first");
    append_newline(detail, "second");
    EXPECT_EQ(detail, "first\nsecond");

    // Empty text is present text: the next piece starts a new line after it.
    std::optional<std::string> empty = "";
    append_newline(empty, "x");
    EXPECT_EQ(empty, "\nx");
    std::optional<std::string> absent;
    append_newline(absent, "");
    EXPECT_EQ(absent, "");
}

TEST(FormatTimestamp, CalendarDateAndTimeInUtc) {
    using tandrel::devlog::format_timestamp;
    // The times from 2100 on are above 2147483647 and would turn negative in a signed 32-bit type.
    // 0xFFFFFFFF is an ordinary time here; only the decoder treats it as an end marker.
    const struct {
        std::uint32_t seconds;
        const char* text;
    } cases[] = {
        {0, "1970-01-01 00:00:00 UTC"},          {1700000000, "2023-11-14 22:13:20 UTC"},
        {951782400, "2000-02-29 00:00:00 UTC"},   // leap day of a century divisible by 400
        {4107542399, "2100-02-28 23:59:59 UTC"},  // 2100 is not a leap year
        {4107542400, "2100-03-01 00:00:00 UTC"}, {1704067199, "2023-12-31 23:59:59 UTC"},
        {0xFFFFFFFE, "2106-02-07 06:28:14 UTC"}, {0xFFFFFFFF, "2106-02-07 06:28:15 UTC"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.seconds), c.text) << c.seconds;
}

// The registration runs this binary with TZ=Asia/Tokyo; this checks the zone really is in effect
// there, so the UTC expectations above and in the decoder tests would catch local-time output.
TEST(FormatTimestamp, IgnoresTheMachineTimeZone) {
    using tandrel::devlog::format_timestamp;
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    const std::time_t epoch = 0;
    std::tm local{};
    ASSERT_NE(::localtime_r(&epoch, &local), nullptr);
    // Tokyo is nine hours ahead of UTC, so the epoch is 9 o'clock there. If the zone were missing,
    // local time could equal UTC and the checks below would prove nothing.
    ASSERT_EQ(local.tm_hour, 9) << "Asia/Tokyo not in effect; is tzdata installed?";
    EXPECT_EQ(format_timestamp(0), "1970-01-01 00:00:00 UTC");
    EXPECT_EQ(format_timestamp(1700000000), "2023-11-14 22:13:20 UTC");
}

TEST(LogToString, ExactText) {
    using tandrel::devlog::log_to_string;
    // Time and name are joined by a space and then trimmed as one, so the A and B case keeps three
    // spaces inside: one from each text and the joining one. Entries are separated by a line
    // break, with none after the last.
    const struct {
        const char* name;
        std::vector<LogEntry> entries;
        const char* text;
    } cases[] = {
        {"no entries", {}, "No log found"},
        {"time and name",
         {{EPOCH, "Module ID", nullopt}},
         "====1970-01-01 00:00:00 UTC Module ID===="},
        {"time only", {{EPOCH, nullopt, nullopt}}, "====1970-01-01 00:00:00 UTC===="},
        {"name only", {{nullopt, "Module ID", nullopt}}, "====Module ID===="},
        {"nothing", {{nullopt, nullopt, nullopt}}, "========"},
        {"empty texts", {{"", "", ""}}, "========"},
        {"outer white space trimmed, inner kept", {{" \tA ", " B\n", nullopt}}, "====A   B===="},
        {"white space only", {{" ", "\t", nullopt}}, "========"},
        {"empty detail adds no line",
         {{EPOCH, "Memory error", ""}},
         "====1970-01-01 00:00:00 UTC Memory error===="},
        {"detail lines",
         {{nullopt, nullopt, "Incomplete log entry"}},
         "========\nIncomplete log entry"},
        {"several entries",
         {{EPOCH, "Reset reason", "Reset reason : 0x00000003(3)\nSoftware reset"},
          {EPOCH, nullopt, nullopt},
          {nullopt, nullopt, "Incomplete log entry"}},
         "====1970-01-01 00:00:00 UTC Reset reason====\nReset reason : 0x00000003(3)\n"
         "Software reset\n====1970-01-01 00:00:00 UTC====\n========\nIncomplete log entry"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_to_string(c.entries), c.text) << c.name;
}

}  // namespace
