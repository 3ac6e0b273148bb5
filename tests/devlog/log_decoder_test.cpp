/*
 * Builds device logs byte by byte and compares the decoded entries and the rendered text with
 * literal expectations. A table of named logs drives one parameterized test, which decodes and
 * renders each log and then feeds the same bytes to the streaming renderer in slices, so both
 * paths have to agree. Another test cuts a five-record log at each length, and the last two call
 * the payload reader directly. The fixture builders add no fill, so a case leaves out fill or cuts
 * a payload short just by the bytes it lists.
 */
#include "tools/devlog/log_decoder.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/devlog/test_support.h"
#include "tools/devlog/log_render.h"
#include "tools/devlog/log_text.h"

namespace {

using namespace devlog_test;
using std::nullopt;
using tandrel::devlog::decode_log;
using tandrel::devlog::log_to_string;
using tandrel::devlog::LogEntry;
using tandrel::devlog::LogTextStream;
using tandrel::devlog::render_log;

// One log with what must come out of it. Without a text the rendering is still compared between
// the batch and the streaming path; a literal text also pins the headings and line breaks.
struct DecodeCase {
    std::string name;
    Bytes data;
    // Absent fields matter here: a half header yields neither time nor key. A reset reason without
    // a name, such as 11, keeps its number line but is titled as unknown code 12, with the raw
    // bytes added.
    std::vector<LogEntry> entries;
    std::optional<std::string> text = std::nullopt;  // the rendering, where its form matters
};

// Keeps ctest's test list readable: the case's name instead of its bytes.
void PrintTo(const DecodeCase& c, std::ostream* out) {
    *out << c.name;
}

// Twelve bytes: 8 of header and 4 of payload, little-endian, so 78 56 34 12 reads as 0x12345678.
// Placed after another record it shows that decoding resumed at the right byte; placed after an
// end marker it shows that decoding stopped.
const Bytes MODULE_ID_RECORD = record(1700000000, 4, 11, hex("78 56 34 12"));
// Values print as hex with at least eight digits, then as unsigned decimal. That holds for 64-bit
// fields too: a build hash of 1 prints as 0x00000001(1), while 0x1234567890abcdef takes all
// sixteen digits.
const LogEntry MODULE_ID_ENTRY{"2023-11-14 22:13:20 UTC", "Module ID",
                               "Module ID : 0x12345678(305419896)"};

// The framing rules behind the table: a payload takes up its declared length rounded up to four
// bytes, so length 5 fills 8 and the next header starts 16 bytes after the record's first. At the
// end of the log fill may be missing, but declared bytes may not: five bytes left complete a
// length of 5 and cut off a length of 6. A time stamp of 0xFFFFFFFF in a whole header ends the log
// whatever its length and code say, whereas four ff bytes alone are a half header.
std::vector<DecodeCase> decode_cases() {
    // Codes 128 to 383 are user codes and show their distance from 128, so 200 gives 72. Code 383
    // is also the satellite statistics: declared lengths 10 and 12, both 12 bytes with fill,
    // decode as such, lengths 4 and 16 become user code 255, and an empty or cut-off payload keeps
    // the statistics name. A listed code whose payload does not fit its layout keeps its name over
    // the raw bytes; one without a layout keeps it only if the payload is empty or cut off.
    return {
        {"Empty", {}, {}, "No log found"},
        {"EndMarkerFirstIgnoresEverythingAfter",
         concat({record(0xFFFFFFFF, 4, 12, hex("03 00 00 00")), MODULE_ID_RECORD}),
         {},
         "No log found"},
        {"EndMarkerWithHugeLengthAndGarbage",
         concat({header(0xFFFFFFFF, 0xFFFF, 0xFFFF), hex("de ad be")}),
         {}},
        {"EndMarkerAfterRecords",
         concat({MODULE_ID_RECORD, header(0xFFFFFFFF, 0, 11), MODULE_ID_RECORD}),
         {MODULE_ID_ENTRY}},
        {"FourBytesOfErasedFlash",
         hex("ff ff ff ff"),
         {{nullopt, nullopt, "Incomplete log entry"}},
         "========\nIncomplete log entry"},
        {"OneByteHeader", hex("00"), {{nullopt, nullopt, "Incomplete log entry"}}},
        {"SevenByteHeader",
         hex("00 00 00 00 04 00 0c"),
         {{nullopt, nullopt, "Incomplete log entry"}}},
        {"ResetReasonRecord",
         hex("00 00 00 00 04 00 0c 00 03 00 00 00"),
         {{EPOCH, "Reset reason", "Reset reason : 0x00000003(3)\nSoftware reset"}},
         "====1970-01-01 00:00:00 UTC Reset reason====\nReset reason : 0x00000003(3)\nSoftware "
         "reset"},
        {"BuildHash",
         record(0, 12, 6, hex("ef cd ab 90 78 56 34 12 00 00 02 00")),
         {{EPOCH, "Application starts",
           "Build hash : 0x1234567890abcdef(1311768467294899695)\n"
           "SDK version : 0x00020000(131072)"}}},
        {"SmallU64KeepsEightDigits",
         record(0, 12, 6, hex("01 00 00 00 00 00 00 00 00 00 00 00")),
         {{EPOCH, "Application starts",
           "Build hash : 0x00000001(1)\nSDK version : 0x00000000(0)"}}},
        {"LargestU64IsUnsigned",
         record(0, 12, 6, hex("ff ff ff ff ff ff ff ff ff ff ff ff")),
         {{EPOCH, "Application starts",
           "Build hash : 0xffffffffffffffff(18446744073709551615)\n"
           "SDK version : 0xffffffff(4294967295)"}}},
        {"LargestTimestampBeforeEndMarker",
         record(0xFFFFFFFE, 0, 50),
         {{"2106-02-07 06:28:14 UTC", nullopt, nullopt}},
         "====2106-02-07 06:28:14 UTC===="},
        {"Code11Length3WithFillDecodesFourBytes",
         concat({record(0, 3, 11, hex("78 56 34 12")), MODULE_ID_RECORD}),
         {{EPOCH, "Module ID", "Module ID : 0x12345678(305419896)"}, MODULE_ID_ENTRY}},
        {"Code11Length3WithoutFillIsUnableToDecode",
         record(0, 3, 11, hex("78 56 34")),
         {{EPOCH, "Module ID", "Unable to decode\n78 56 34"}},
         "====1970-01-01 00:00:00 UTC Module ID====\nUnable to decode\n78 56 34"},
        {"LayoutMismatchGoesOnWithNextRecord",
         concat({record(0, 8, 4, hex("01 02 03 04 05 06 07 08")), MODULE_ID_RECORD}),
         {{EPOCH, "MCU faults", "Unable to decode\n01 02 03 04 05 06 07 08"}, MODULE_ID_ENTRY}},
        {"ResetReasonOfWrongSizeIsUnableToDecode",
         record(0, 8, 12, hex("03 00 00 00 00 00 00 00")),
         {{EPOCH, "Reset reason", "Unable to decode\n03 00 00 00 00 00 00 00"}}},
        {"SatelliteStats",
         record(0, 12, 383, hex("00 f1 53 65 01 00 02 00 03 00 04 00")),
         {{EPOCH, "Satellite communication stats",
           "Timestamp : 0x6553f100(1700000000)\nRX attempt : 0x00000001(1)\n"
           "RX success : 0x00000002(2)\nRX unverified : 0x00000003(3)\n"
           "TX attempt : 0x00000004(4)"}}},
        {"SatelliteStatsLength10FitsWithFill",
         record(0, 10, 383, hex("00 f1 53 65 01 00 02 00 03 00 04 00")),
         {{EPOCH, "Satellite communication stats",
           "Timestamp : 0x6553f100(1700000000)\nRX attempt : 0x00000001(1)\n"
           "RX success : 0x00000002(2)\nRX unverified : 0x00000003(3)\n"
           "TX attempt : 0x00000004(4)"}}},
        {"Code383OtherSizeIsUserCode255",
         concat({record(0, 4, 383, hex("01 02 03 04")), MODULE_ID_RECORD}),
         {{EPOCH, "User error code 255", "01 02 03 04"}, MODULE_ID_ENTRY}},
        {"Code383Length16IsUserCode255",
         record(0, 16, 383, hex("01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10")),
         {{EPOCH, "User error code 255", "01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10"}}},
        {"Code383WithoutPayloadKeepsItsName",
         record(0, 0, 383),
         {{EPOCH, "Satellite communication stats", nullopt}}},
        {"Code383CutOffKeepsItsName",
         record(0, 12, 383, hex("01 02 03 04 05")),
         {{EPOCH, "Satellite communication stats", "Incomplete log payload\n01 02 03 04 05"}}},
        {"UserCodeRoundsUpToTheNextRecord",
         concat({record(0, 5, 200, hex("01 02 03 04 05 00 00 00")), MODULE_ID_RECORD}),
         {{EPOCH, "User error code 72", "01 02 03 04 05 00 00 00"}, MODULE_ID_ENTRY}},
        {"UserCodeWithoutFillAtTheEndIsComplete",
         record(0, 5, 200, hex("01 02 03 04 05")),
         {{EPOCH, "User error code 72", "01 02 03 04 05"}}},
        {"UserCodeWithoutPayload",
         record(0, 0, 200),
         {{EPOCH, "User error code 72", nullopt}},
         "====1970-01-01 00:00:00 UTC User error code 72===="},
        {"LowestAndHighestPlainUserCodes",
         concat({record(0, 1, 128, hex("aa 00 00 00")), record(0, 0, 382)}),
         {{EPOCH, "User error code 0", "aa 00 00 00"}, {EPOCH, "User error code 254", nullopt}}},
        {"UnlistedCodeWithoutPayloadHasOnlyItsTime",
         record(0, 0, 50),
         {{EPOCH, nullopt, nullopt}},
         "====1970-01-01 00:00:00 UTC===="},
        {"UnlistedCodesWithPayload",
         concat({record(0, 2, 16, hex("aa bb 00 00")), record(0, 4, 127, hex("01 02 03 04")),
                 record(0, 1, 384, hex("05 00 00 00")), record(0, 4, 65535, hex("06 07 08 09"))}),
         {{EPOCH, "Unknown error code 16", "aa bb 00 00"},
          {EPOCH, "Unknown error code 127", "01 02 03 04"},
          {EPOCH, "Unknown error code 384", "05 00 00 00"},
          {EPOCH, "Unknown error code 65535", "06 07 08 09"}}},
        {"ListedCodeWithoutLayoutButWithPayload",
         concat({record(0, 4, 1, hex("01 02 03 04")), MODULE_ID_RECORD}),
         {{EPOCH, "Unknown error code 1", "01 02 03 04"}, MODULE_ID_ENTRY}},
        {"ListedCodeWithoutLayoutOrPayloadKeepsItsName",
         record(0, 0, 5),
         {{EPOCH, "Invalid key", nullopt}}},
        {"ResetReasonWithoutPayloadKeepsItsName",
         record(0, 0, 12),
         {{EPOCH, "Reset reason", nullopt}}},
        {"UnnamedResetReasonFallsBackToRawPayload",
         concat({record(0, 4, 12, hex("0b 00 00 00")), MODULE_ID_RECORD}),
         {{EPOCH, "Unknown error code 12", "Reset reason : 0x0000000b(11)\n0b 00 00 00"},
          MODULE_ID_ENTRY},
         "====1970-01-01 00:00:00 UTC Unknown error code 12====\n"
         "Reset reason : 0x0000000b(11)\n0b 00 00 00\n"
         "====2023-11-14 22:13:20 UTC Module ID====\nModule ID : 0x12345678(305419896)"},
        {"ResetReasonNames",
         concat({record(0, 4, 12, hex("00 00 00 00")), record(0, 4, 12, hex("05 00 00 00")),
                 record(0, 4, 12, hex("09 00 00 00")), record(0, 4, 12, hex("0a 00 00 00"))}),
         {{EPOCH, "Reset reason", "Reset reason : 0x00000000(0)\nPower cycle"},
          {EPOCH, "Reset reason", "Reset reason : 0x00000005(5)\nBrownout (battery low)"},
          {EPOCH, "Reset reason", "Reset reason : 0x00000009(9)\nUser requested reset via SDK API"},
          {EPOCH, "Reset reason", "Reset reason : 0x0000000a(10)\nSystem sleep failure"}}},
        {"ResetReasonFieldsOfStateDumpsStayNumbers",
         record(0, 44, 13, concat({hex("03 00 00 00"), Bytes(40, 0)})),
         {{EPOCH, "Periodic states dump",
           "Reset reason : 0x00000003(3)\nWakeup count : 0x00000000(0)\n"
           "Last GNSS fix time : 0x00000000(0)\nGNSS total fix time : 0x00000000(0)\n"
           "GNSS fix failures : 0x00000000(0)\nGNSS fix successes : 0x00000000(0)\n"
           "Last job ID : 0x00000000(0)\nJob ID of maximum run count : 0x00000000(0)\n"
           "Job maximum run count : 0x00000000(0)\nUser jobs run count : 0x00000000(0)\n"
           "Last log ID : 0x00000000(0)"}}},
        {"CutOffPayloadEndsDecoding",
         concat({MODULE_ID_RECORD, record(0, 12, 2, hex("01 02 03 04 05"))}),
         {MODULE_ID_ENTRY, {EPOCH, "Watchdog reset", "Incomplete log payload\n01 02 03 04 05"}},
         "====2023-11-14 22:13:20 UTC Module ID====\nModule ID : 0x12345678(305419896)\n"
         "====1970-01-01 00:00:00 UTC Watchdog reset====\nIncomplete log payload\n01 02 03 04 05"},
        {"CutOffPayloadWithNothingLeft",
         record(0, 8, 0),
         {{EPOCH, "Internal test", "Incomplete log payload\n"}}},
        {"CutOffUserPayload",
         record(0, 6, 130, hex("01 02 03 04 05")),
         {{EPOCH, "User error code 2", "Incomplete log payload\n01 02 03 04 05"}}},
        {"CutOffUnlistedPayloadIsNamed",
         record(0, 65535, 1000, hex("01")),
         {{EPOCH, "Unknown error code 1000", "Incomplete log payload\n01"}}},
        {"CutOffPayloadOfCodeWithoutLayout",
         record(0, 4, 8, hex("01 02")),
         {{EPOCH, "Memory error", "Incomplete log payload\n01 02"}}},
        {"TrailingHalfHeader",
         concat({MODULE_ID_RECORD, hex("01 02 03 04")}),
         {MODULE_ID_ENTRY, {nullopt, nullopt, "Incomplete log entry"}},
         "====2023-11-14 22:13:20 UTC Module ID====\nModule ID : 0x12345678(305419896)\n"
         "========\nIncomplete log entry"},
        {"MultiRecordLog",
         concat({record(1700000000, 4, 12, hex("00 00 00 00")),
                 record(1700000001, 12, 6, hex("ef cd ab 90 78 56 34 12 00 00 02 00")),
                 record(1700000002, 0, 14), record(1700000003, 3, 300, hex("01 02 03 00")),
                 record(1700000004, 0, 15), record(1700000005, 4, 11, hex("01 00 00 00"))}),
         {{"2023-11-14 22:13:20 UTC", "Reset reason", "Reset reason : 0x00000000(0)\nPower cycle"},
          {"2023-11-14 22:13:21 UTC", "Application starts",
           "Build hash : 0x1234567890abcdef(1311768467294899695)\n"
           "SDK version : 0x00020000(131072)"},
          {"2023-11-14 22:13:22 UTC", "Suspend mode enable", nullopt},
          {"2023-11-14 22:13:23 UTC", "User error code 172", "01 02 03 00"},
          {"2023-11-14 22:13:24 UTC", "Suspend mode disable", nullopt},
          {"2023-11-14 22:13:25 UTC", "Module ID", "Module ID : 0x00000001(1)"}},
         "====2023-11-14 22:13:20 UTC Reset reason====\nReset reason : 0x00000000(0)\nPower cycle\n"
         "====2023-11-14 22:13:21 UTC Application starts====\n"
         "Build hash : 0x1234567890abcdef(1311768467294899695)\nSDK version : 0x00020000(131072)\n"
         "====2023-11-14 22:13:22 UTC Suspend mode enable====\n"
         "====2023-11-14 22:13:23 UTC User error code 172====\n01 02 03 00\n"
         "====2023-11-14 22:13:24 UTC Suspend mode disable====\n"
         "====2023-11-14 22:13:25 UTC Module ID====\nModule ID : 0x00000001(1)"},
    };
}

class DecodeLog : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeLog, YieldsTheEntriesAndText) {
    const DecodeCase& c = GetParam();
    EXPECT_EQ(decode_log(c.data), c.entries);
    const std::string text = log_to_string(decode_log(c.data));
    if (c.text) {
        EXPECT_EQ(text, *c.text);
    }
    // The streaming renderer must give the same text however the log arrives and however small
    // its output pieces are.
    EXPECT_EQ(render_log(c.data), text);
    // Feeds the log in the slices between the cuts, plus the tail. Cuts must not decrease or pass
    // the end of the data, since cut - from is unsigned and would wrap. A cut at either end gives
    // an empty feed, which must change nothing.
    auto render_in_pieces = [&c](const std::vector<std::size_t>& cuts) {
        std::string out;
        // The sink writes to out, so out is declared first and outlives the stream. The 1 asks for
        // the smallest output pieces.
        LogTextStream stream([&out](std::string_view piece) { out.append(piece); }, 1);
        std::size_t from = 0;
        for (const std::size_t cut : cuts) {
            stream.feed(std::span(c.data).subspan(from, cut - from));
            from = cut;
        }
        stream.feed(std::span(c.data).subspan(from));
        // Only now can the stream know that a half header or a cut-off payload will not be
        // continued, so out is not final before this call.
        stream.finish();
        return out;
    };
    // For a 12-byte log this makes 13 runs, with splits inside the time stamp, length, code and
    // payload as well as at both ends.
    for (std::size_t cut = 0; cut <= c.data.size(); ++cut)
        EXPECT_EQ(render_in_pieces({cut}), text) << "split at " << cut;
    // One cut before each byte: for three bytes the cuts 0, 1, 2 give an empty slice and then
    // three slices of one byte, so no multi-byte field arrives whole.
    std::vector<std::size_t> every_byte(c.data.size());
    for (std::size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = i;
    EXPECT_EQ(render_in_pieces(every_byte), text) << "byte by byte";
}

INSTANTIATE_TEST_SUITE_P(Cases, DecodeLog, testing::ValuesIn(decode_cases()),
                         [](const auto& info) { return info.param.name; });

// Cutting a log anywhere keeps every record before the cut and describes the cut record.
TEST(DecodeLogTruncated, EveryCutKeepsCompleteRecordsAndReportsTheRest) {
    // The records take 12, 16, 8, 20 and 16 bytes with their fill, so ends becomes 12, 28, 36, 56,
    // 72. The second has three fill bytes, the third no payload and the last two fill bytes.
    const std::vector<Bytes> records = {
        record(1, 4, 12, hex("03 00 00 00")), record(2, 5, 200, hex("01 02 03 04 05 00 00 00")),
        record(3, 0, 50), record(4, 12, 383, hex("00 f1 53 65 01 00 02 00 03 00 04 00")),
        record(5, 6, 1, hex("aa bb cc dd ee ff 00 00"))};
    Bytes log;
    std::vector<std::size_t> ends;
    for (const auto& r : records) {
        log.insert(log.end(), r.begin(), r.end());
        ends.push_back(log.size());
    }
    const auto full = decode_log(log);
    ASSERT_EQ(full.size(), records.size());

    for (std::size_t cut = 0; cut <= log.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const Bytes prefix(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(cut));
        const auto entries = decode_log(prefix);
        // Counts the records that lie wholly before the cut, fill included. Cut 33 gives 2, since
        // 28 is within it and 36 is not; into is then 33 - 28 = 5, a half header.
        std::size_t complete = 0;
        while (complete < ends.size() && ends[complete] <= cut) ++complete;
        ASSERT_GE(entries.size(), complete);
        for (std::size_t i = 0; i < complete; ++i) EXPECT_EQ(entries[i], full[i]);

        const std::size_t start = complete == 0 ? 0 : ends[complete - 1];
        const std::size_t into = cut - start;
        // A cut on a record boundary loses nothing, so no extra entry may appear. The uncut log
        // ends here too, which keeps records[complete] below within range.
        if (into == 0) {
            EXPECT_EQ(entries.size(), complete);
        } else if (into < 8) {
            ASSERT_EQ(entries.size(), complete + 1);
            EXPECT_EQ(entries.back(), (LogEntry{nullopt, nullopt, "Incomplete log entry"}));
        } else {
            // Inside the payload: cut off before the declared length, otherwise only fill is
            // missing and the record still decodes (possibly as a size mismatch).
            ASSERT_EQ(entries.size(), complete + 1);
            // Byte 4 is the low byte of the length field. It stands for the whole length only
            // because these records declare fewer than 256 bytes.
            const std::size_t length = records[complete][4];
            // The second record starts at 12 and declares 5 bytes: cut 24 leaves 4 of them and is
            // cut off, cut 25 leaves 5 and is complete without its three fill bytes.
            const bool cut_off = into - 8 < length;
            // A record without payload is complete after its header and never gets here, so there
            // is at least one declared byte to report on.
            ASSERT_TRUE(entries.back().detail.has_value());
            EXPECT_EQ(entries.back().detail->starts_with("Incomplete log payload\n"), cut_off)
                << *entries.back().detail;
        }
    }
}

// Ten bytes are not a multiple of four, so rounding up can run past the end. The position is
// passed by reference and has to end where the next header would start.
TEST(ReadAndCheckCompletion, ReadsRoundedLengthOrWhatIsLeft) {
    using tandrel::devlog::read_and_check_completion;
    const Bytes data = hex("00 01 02 03 04 05 06 07 08 09");
    struct Case {
        std::size_t position, length;
        Bytes expected;
        std::size_t end;
    };
    // The fill is returned along with the payload: length 1 gives four bytes and length 5 gives
    // eight. Length 0 gives none and leaves the position alone, even at the end of the data.
    const Case cases[] = {
        {0, 0, {}, 0},
        {0, 1, hex("00 01 02 03"), 4},
        {0, 4, hex("00 01 02 03"), 4},
        {0, 5, hex("00 01 02 03 04 05 06 07"), 8},
        {8, 2, hex("08 09"), 10},  // fill missing at the end of the data: still complete
        {10, 0, {}, 10},
    };
    for (const auto& c : cases) {
        std::size_t position = c.position;
        const auto bytes = read_and_check_completion(data, position, c.length);
        EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), c.expected) << c.position << "+" << c.length;
        EXPECT_EQ(position, c.end);
    }
}

// A payload is cut off when fewer bytes are left than it declares: from position 7 there are
// three, one short of four. The error text carries them, and the position still moves to the end,
// so they cannot be taken for another header.
TEST(ReadAndCheckCompletion, CutOffPayloadFailsWithTheBytesLeftAndMovesToTheEnd) {
    using tandrel::devlog::IncompletePayloadError;
    using tandrel::devlog::read_and_check_completion;
    const Bytes data = hex("00 01 02 03 04 05 06 07 08 09");
    std::size_t position = 7;
    try {
        read_and_check_completion(data, position, 4);
        FAIL() << "no error";
    } catch (const IncompletePayloadError& error) {
        EXPECT_STREQ(error.what(), "Incomplete log payload\n07 08 09");
    }
    EXPECT_EQ(position, 10u);
    position = 10;
    EXPECT_THROW(
        {
            try {
                read_and_check_completion(data, position, 1);
            } catch (const IncompletePayloadError& error) {
                EXPECT_STREQ(error.what(), "Incomplete log payload\n");
                // Rethrown after the text check, because EXPECT_THROW would otherwise see no
                // exception and fail.
                throw;
            }
        },
        IncompletePayloadError);
}

}  // namespace
