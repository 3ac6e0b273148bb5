/*
 * Holds the decoder's table of log codes against a second list written out by hand. Each case
 * gives a code, a payload and the name and detail text expected for it. The payloads are decoded
 * one at a time and then as one continuous log, and finally the table itself is compared with the
 * list entry by entry. A code added to the table therefore needs a case at the same position here.
 */
#include "tools/devlog/log_codes.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/devlog/test_support.h"
#include "tools/devlog/log_decoder.h"

namespace {

using namespace devlog_test;
using tandrel::devlog::decode_log;
using tandrel::devlog::LogEntry;

// Field i of each payload holds 0xa1b2c300 + i (u32), 0xc300 + i (u16) or 0x8877665544332200 + i
// (u64), so a wrong width, order or byte order shows in the text.
struct CodeCase {
    // The payload is written as hex text in the order of the bytes in the log, lowest byte of each
    // field first.
    std::uint16_t code;
    std::string payload;
    std::string name;
    // Empty for the codes without a payload, which must give no detail at all, as opposed to an
    // empty text.
    std::optional<std::string> detail;
};

// The bytes "01 c3 b2 a1" read as 0xa1b2c301, which is 2712847105. Code 12 departs from the
// pattern because its value 7 also selects a line of explanation. Code 383 mixes widths, one u32
// and four u16, and its u16 fields are still shown with eight hex digits, as in 0x0000c302.
const CodeCase CODE_CASES[] = {
    {0, "01 c3 b2 a1 02 c3 b2 a1", "Internal test",
     "Test1 : 0xa1b2c301(2712847105)\nTest2 : 0xa1b2c302(2712847106)"},
    {1, "", "Factory reset", std::nullopt},
    {2, "01 c3 b2 a1 02 c3 b2 a1 03 c3 b2 a1", "Watchdog reset",
     "Job ID : 0xa1b2c301(2712847105)\nPC : 0xa1b2c302(2712847106)\nLR : 0xa1b2c303(2712847107)"},
    {3,
     "01 c3 b2 a1 02 c3 b2 a1 03 c3 b2 a1 04 c3 b2 a1 05 c3 b2 a1 06 c3 b2 a1 "
     "07 c3 b2 a1 08 c3 b2 a1 09 c3 b2 a1 0a c3 b2 a1 0b c3 b2 a1 0c c3 b2 a1",
     "System states",
     "Reset reason : 0xa1b2c301(2712847105)\nWakeup times : 0xa1b2c302(2712847106)\n"
     "Last GNSS fix time : 0xa1b2c303(2712847107)\nLast job ID : 0xa1b2c304(2712847108)\n"
     "Watchdog timeouted job ID : 0xa1b2c305(2712847109)\n"
     "Watchdog timeout address : 0xa1b2c306(2712847110)\n"
     "Job ID of maximum run count : 0xa1b2c307(2712847111)\n"
     "Last log ID : 0xa1b2c308(2712847112)\nGNSS fix failures : 0xa1b2c309(2712847113)\n"
     "GNSS fix successes : 0xa1b2c30a(2712847114)\nGNSS total fix time : 0xa1b2c30b(2712847115)\n"
     "Job maximum run count : 0xa1b2c30c(2712847116)"},
    {4, "01 c3 b2 a1 02 c3 b2 a1 03 c3 b2 a1 04 c3 b2 a1", "MCU faults",
     "CFSR : 0xa1b2c301(2712847105)\nLR : 0xa1b2c302(2712847106)\nPC : 0xa1b2c303(2712847107)\n"
     "PSR : 0xa1b2c304(2712847108)"},
    {5, "", "Invalid key", std::nullopt},
    {6, "01 22 33 44 55 66 77 88 02 c3 b2 a1", "Application starts",
     "Build hash : 0x8877665544332201(9833440827789222401)\nSDK version : 0xa1b2c302(2712847106)"},
    {7, "01 c3 b2 a1 02 c3 b2 a1", "Assertion failure",
     "Return address : 0xa1b2c301(2712847105)\nLine number : 0xa1b2c302(2712847106)"},
    {8, "", "Memory error", std::nullopt},
    {9, "01 c3 b2 a1 02 c3 b2 a1", "Stack low in space",
     "JobId : 0xa1b2c301(2712847105)\nStackUsage : 0xa1b2c302(2712847106)"},
    {10, "01 c3 b2 a1", "Stack overflow", "JobId : 0xa1b2c301(2712847105)"},
    {11, "01 c3 b2 a1", "Module ID", "Module ID : 0xa1b2c301(2712847105)"},
    {12, "07 00 00 00", "Reset reason", "Reset reason : 0x00000007(7)\nSoftware watchdog"},
    {13,
     "01 c3 b2 a1 02 c3 b2 a1 03 c3 b2 a1 04 c3 b2 a1 05 c3 b2 a1 06 c3 b2 a1 "
     "07 c3 b2 a1 08 c3 b2 a1 09 c3 b2 a1 0a c3 b2 a1 0b c3 b2 a1",
     "Periodic states dump",
     "Reset reason : 0xa1b2c301(2712847105)\nWakeup count : 0xa1b2c302(2712847106)\n"
     "Last GNSS fix time : 0xa1b2c303(2712847107)\nGNSS total fix time : 0xa1b2c304(2712847108)\n"
     "GNSS fix failures : 0xa1b2c305(2712847109)\nGNSS fix successes : 0xa1b2c306(2712847110)\n"
     "Last job ID : 0xa1b2c307(2712847111)\n"
     "Job ID of maximum run count : 0xa1b2c308(2712847112)\n"
     "Job maximum run count : 0xa1b2c309(2712847113)\n"
     "User jobs run count : 0xa1b2c30a(2712847114)\nLast log ID : 0xa1b2c30b(2712847115)"},
    {14, "", "Suspend mode enable", std::nullopt},
    {15, "", "Suspend mode disable", std::nullopt},
    {383, "01 c3 b2 a1 02 c3 03 c3 04 c3 05 c3", "Satellite communication stats",
     "Timestamp : 0xa1b2c301(2712847105)\nRX attempt : 0x0000c302(49922)\n"
     "RX success : 0x0000c303(49923)\nRX unverified : 0x0000c304(49924)\n"
     "TX attempt : 0x0000c305(49925)"},
};

// Decodes each code in a log of its own, so that a failure points at one layout. The record's time
// is 0, which is why EPOCH is expected throughout.
TEST(LogCodes, EveryListedCodeDecodesWithItsFieldNames) {
    for (const auto& c : CODE_CASES) {
        SCOPED_TRACE("code " + std::to_string(c.code));
        const Bytes payload = hex(c.payload);
        const auto entries =
            decode_log(record(0, static_cast<std::uint16_t>(payload.size()), c.code, payload));
        // Guards the access to entries[0]; when it fails, the remaining codes are not tried.
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0], (LogEntry{EPOCH, c.name, c.detail}));
    }
}

// Each listed code sits in one record of a log, back to back, and every one still decodes: the
// layouts' sizes keep the records aligned.
TEST(LogCodes, AllCodesInOneLog) {
    Bytes log;
    std::vector<LogEntry> expected;
    std::uint32_t time = 1700000000;
    for (const auto& c : CODE_CASES) {
        const Bytes payload = hex(c.payload);
        // Each record is one second later than the one before, so the timestamps also show which
        // record an entry came from.
        const Bytes r = record(time++, static_cast<std::uint16_t>(payload.size()), c.code, payload);
        log.insert(log.end(), r.begin(), r.end());
    }
    const auto entries = decode_log(log);
    // A layout of the wrong size would shift the start of the records behind it, and the count
    // would be likely to differ; the loop below also relies on equal lengths.
    ASSERT_EQ(entries.size(), std::size(CODE_CASES));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].key, CODE_CASES[i].name);
        EXPECT_EQ(entries[i].detail, CODE_CASES[i].detail);
    }
    // The 17th record is 16 seconds after the first, and 1700000000 is 22:13:20.
    EXPECT_EQ(entries.back().timestamp, "2023-11-14 22:13:36 UTC");
}

// Catches a code that was added to the table or removed from it without a matching case, which the
// decoding tests cannot see when it is an addition.
TEST(LogCodes, TheTableCoversExactlyTheListedCodes) {
    using tandrel::devlog::errors;
    using tandrel::devlog::find_log_code;
    ASSERT_EQ(errors.size(), std::size(CODE_CASES));
    for (std::size_t i = 0; i < errors.size(); ++i) {
        EXPECT_EQ(errors[i].code, CODE_CASES[i].code);
        EXPECT_EQ(errors[i].name, CODE_CASES[i].name);
        // The layout must use up the payload exactly; for code 383 that is 4 + 4 * 2 = 12 bytes.
        EXPECT_EQ(errors[i].layout_size(), hex(CODE_CASES[i].payload).size());
        // Compares addresses: the lookup must return the table's own entry, not an equal one
        // elsewhere.
        EXPECT_EQ(find_log_code(errors[i].code), &errors[i]);
    }
    // Takes the neighbours of the listed codes (16 after 15, and 382 and 384 around 383), two
    // values from the gap between them and the largest 16-bit code.
    for (const std::uint16_t unlisted : {16, 127, 128, 382, 384, 65535})
        EXPECT_EQ(find_log_code(unlisted), nullptr) << unlisted;
}

}  // namespace
