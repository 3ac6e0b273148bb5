// The bootloader's text protocol against a scripted peer on a pty: exact bytes out, replies in.
#include <deque>
#include <filesystem>
#include <map>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "pty_peer.h"
#include "test_client.h"
#include "tests/support/process_runner.h"
#include "tools/device/errors.h"

using namespace std::chrono_literals;
using tandrel::device::DeviceError;
using tandrel::device::TimeoutError;
using tandrel::device::LogTooLargeError;
using tandrel::test::Message;
using tandrel::test::PtyPeer;
using tandrel::test::TestClient;

namespace {

// Answers each command byte with the next of its scripted replies; silent once they run out.
void respond(PtyPeer& peer, std::map<char, std::deque<std::string>> replies) {
    // The 20ms limit on each read brings the loop back to finishing() while the client is quiet,
    // so the peer can end although no further command arrives.
    while (!peer.finishing()) {
        auto b = peer.read_byte(20ms);
        if (!b) continue;
        auto it = replies.find(static_cast<char>(*b));
        // A byte without a script, or one whose replies are used up, is read and then ignored.
        // With one reply for 'V', the first 'V' is answered and a second meets silence, which is
        // how the cases below provoke a time-out.
        if (it == replies.end() || it->second.empty()) continue;
        // An empty string in a script sends nothing but still uses up its turn, so it stands for
        // silence on exactly one command. UntilAnsweredResendsOnSilenceAndOtherReplies relies on
        // this.
        peer.send(it->second.front());
        // Removed after the send, because front() refers to the string inside the deque.
        it->second.pop_front();
    }
}

// One exchange of execute_cmd_read("V"). The flag times_out decides whether result is compared
// with the returned line or with the exception's text.
struct ReplyCase {
    const char* name;
    std::vector<std::string> replies;  // one per command the peer receives
    std::string result;                // the reply, or the time-out error's text
    bool times_out;
    // Counts the resend too: 1 when the first reply is good, 2 when the command had to be
    // repeated.
    std::size_t commands_sent;
};

// GoogleTest finds this overload through the namespace of ReplyCase and prints the case name in
// failure messages; without it the parameter would appear as a dump of raw bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.name;
}

class CommandReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(CommandReply, ReturnsTheReplyLineOrTimesOutWithTheLastLine) {
    const ReplyCase& c = GetParam();
    PtyPeer peer;
    TestClient t;
    t.client.open_serial_port(peer.path(), 115200);
    // The iterator pair copies the vector into a deque, since respond() takes replies off the
    // front. It receives its own map, so the shared test parameter stays unchanged.
    peer.start([&](PtyPeer& p) { respond(p, {{'V', {c.replies.begin(), c.replies.end()}}}); });
    if (c.times_out) {
        try {
            t.client.execute_cmd_read("V");
            // FAIL() records the failure and returns from the test; it does not throw, so the
            // handler below is not entered by it.
            FAIL() << "no time-out";
        } catch (const TimeoutError& e) {
            // One side is a std::string, so this compares the characters and not two pointers.
            EXPECT_EQ(e.what(), c.result);
        }
    } else {
        EXPECT_EQ(t.client.execute_cmd_read("V"), c.result);
    }
    EXPECT_EQ(peer.finish(), "");
    // Checks the number of sends and that nothing else was written: for two commands the peer must
    // have received exactly "VV".
    EXPECT_EQ(peer.received_text(), std::string(c.commands_sent, 'V'));
}

// In unknown_then_reply the first 'V' draws an "Unknown" line, so the command goes out again and
// the second line is returned. After two such lines the read gives up and the error quotes the
// last one as an escaped byte string. An echo does not count as a last line: echo_only ends with
// the same b'' as silent. In invalid_utf8_replaced the bytes FF and C3 each become the replacement
// character EF BF BD, while the escaped form keeps FE readable as \xfe.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandReply,
    ::testing::Values(
        ReplyCase{"plain", {"0.9.2\r\n"}, "0.9.2\r\n", false, 1},
        ReplyCase{"echo_then_reply", {"V\r\n0.9.2\r\n"}, "0.9.2\r\n", false, 1},
        ReplyCase{"blank_then_reply", {"\r\n0.9.2\r\n"}, "0.9.2\r\n", false, 1},
        ReplyCase{
            "unknown_then_reply", {"Unknown command\r\n", "0.9.2\r\n"}, "0.9.2\r\n", false, 2},
        ReplyCase{"echo_unknown_then_echo_reply",
                  {"V\r\nUnknown\r\n", "V\r\n1.0\r\n"},
                  "1.0\r\n",
                  false,
                  2},
        ReplyCase{"unknown_twice", {"Unknown\r\n", "Unknown\r\n"}, "b'Unknown\\r\\n'", true, 2},
        ReplyCase{"silent", {}, "b''", true, 2},
        ReplyCase{"echo_only", {"V\r\n", "V\r\n"}, "b''", true, 2},
        ReplyCase{"invalid_utf8_replaced",
                  {"1.0\xff\xc3\r\n"},
                  "1.0\xEF\xBF\xBD\xEF\xBF\xBD\r\n",
                  false,
                  1},
        ReplyCase{"last_line_escaped",
                  {"Unknown\r\n", "\x01\tUnknown\xfe\r\n"},
                  "b'\\x01\\tUnknown\\xfe\\r\\n'",
                  true,
                  2}),
    [](const auto& info) { return info.param.name; });

// get_version() turns the time-out of the underlying read into its return value: silence gives the
// text b'' and two "Unknown" lines give the second one escaped. Callers therefore cannot tell a
// version from a failure by an exception.
TEST(Version, ReturnsTheEscapedLastLineInsteadOfFailing) {
    for (auto [replies, expected] : std::vector<std::pair<std::deque<std::string>, std::string>>{
             {{}, "b''"},
             {{"Unknown\r\n", "Unknown\r\n"}, "b'Unknown\\r\\n'"},
             {{"V\r\n1.2.0\r\n"}, "1.2.0\r\n"}}) {
        // A new peer and client for each case, so that no unread bytes or leftover replies carry
        // over into the next.
        PtyPeer peer;
        TestClient t;
        t.client.open_serial_port(peer.path(), 115200);
        peer.start([&](PtyPeer& p) { respond(p, {{'V', replies}}); });
        EXPECT_EQ(t.client.get_version(), expected);
        EXPECT_EQ(peer.finish(), "");
    }
}

// One query for the ID ('i') or the registration line ('g'). When fails is set, result holds the
// text of the error instead of the returned line.
struct QueryCase {
    const char* name;
    char command;
    std::vector<std::string> replies;
    std::string result;  // the reply line, or the error text
    bool fails;
    // A reply that does not fit the pattern costs one try, up to 3 commands. Silence ends after 2,
    // because the read's own resend times out and that time-out is not tried again.
    std::size_t commands_sent;
};

void PrintTo(const QueryCase& c, std::ostream* os) {
    *os << c.name;
}

class IdAndRegcode : public ::testing::TestWithParam<QueryCase> {};

// Runs get_id() or get_regcode() against scripted lines and checks three things: the line or
// error, a clean end of the peer, and the exact number of commands sent.
TEST_P(IdAndRegcode, MatchTheirPatternWithinThreeTries) {
    const QueryCase& c = GetParam();
    PtyPeer peer;
    TestClient t;
    t.client.open_serial_port(peer.path(), 115200);
    peer.start([&](PtyPeer& p) {
        respond(p, {{c.command, {c.replies.begin(), c.replies.end()}}});
    });
    // Whatever is not 'i' goes to get_regcode(), so a new case with a third command letter would
    // need its own branch here.
    auto query = [&] { return c.command == 'i' ? t.client.get_id() : t.client.get_regcode(); };
    if (c.fails) {
        try {
            query();
            FAIL() << "no error";
        } catch (const TimeoutError&) {
            // This handler stands before the one for DeviceError so that a raw time-out is told
            // apart from the query's own error, which id_silent expects as "Failed to read ID".
            FAIL() << "the time-out must become the query's own error";
        } catch (const DeviceError& e) {
            EXPECT_EQ(e.what(), c.result);
        }
    } else {
        EXPECT_EQ(query(), c.result);
    }
    EXPECT_EQ(peer.finish(), "");
    EXPECT_EQ(peer.received_text(), std::string(c.commands_sent, c.command));
}

// Mixes upper and lower case with an underscore and a digit, to exercise the different kinds of
// word character. The case regcode_24_chars cuts the first one off with substr(1).
const std::string REGCODE = "AbCdEfGhIjKlMnOpQrStUvW_9";  // 25 word characters

// The ID must start the line: " 0123456789" holds ten digits but is refused three times because of
// the blank. Nine characters are too few, while a longer line is accepted and returned whole,
// including " extra". For the regcode, 24 characters fail, and so do 25 with a dash in the middle,
// which leaves two runs of 12. An echoed command line is skipped without using up a try.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdAndRegcode,
    ::testing::Values(
        QueryCase{"id_ten_digits", 'i', {"012345abCD\r\n"}, "012345abCD\r\n", false, 1},
        QueryCase{"id_longer_line_whole",
                  'i',
                  {"0123456789abcdef extra\r\n"},
                  "0123456789abcdef extra\r\n",
                  false,
                  1},
        QueryCase{"id_after_echo", 'i', {"i\r\n0123456789\r\n"}, "0123456789\r\n", false, 1},
        QueryCase{
            "id_second_try", 'i', {"garbage\r\n", "0123456789\r\n"}, "0123456789\r\n", false, 2},
        QueryCase{"id_leading_blank",
                  'i',
                  {" 0123456789\r\n", " 0123456789\r\n", " 0123456789\r\n"},
                  "Failed to read ID",
                  true,
                  3},
        QueryCase{"id_nine_digits",
                  'i',
                  {"012345678\r\n", "012345678\r\n", "012345678\r\n"},
                  "Failed to read ID",
                  true,
                  3},
        QueryCase{"id_silent", 'i', {}, "Failed to read ID", true, 2},
        QueryCase{"regcode", 'g', {REGCODE + "\r\n"}, REGCODE + "\r\n", false, 1},
        QueryCase{
            "regcode_after_echo", 'g', {"g\r\n" + REGCODE + "\r\n"}, REGCODE + "\r\n", false, 1},
        QueryCase{
            "regcode_24_chars",
            'g',
            {REGCODE.substr(1) + "\r\n", REGCODE.substr(1) + "\r\n", REGCODE.substr(1) + "\r\n"},
            "Failed to read regcode",
            true,
            3},
        QueryCase{"regcode_with_dash",
                  'g',
                  {"AbCdEfGhIjKl-nOpQrStUvW_9\r\n", "AbCdEfGhIjKl-nOpQrStUvW_9\r\n",
                   "AbCdEfGhIjKl-nOpQrStUvW_9\r\n"},
                  "Failed to read regcode",
                  true,
                  3}),
    [](const auto& info) { return info.param.name; });

// The pause between tries only gives a module time before a retry; a good first answer goes
// straight on to the next command.
TEST(IdAndRegcode, PauseOnlyBeforeARetry) {
    using Clock = std::chrono::steady_clock;
    // The pause is raised to 400ms so that its presence or absence stands out clearly from the
    // time the exchange itself takes.
    auto timing = tandrel::test::fast_timing();
    timing.command_pause = 400ms;
    PtyPeer peer;
    TestClient t(timing);
    t.client.open_serial_port(peer.path(), 115200);
    // Written by the peer's script and compared after finish(), once the script is over.
    Clock::time_point garbage_sent, second_try, id_sent, regcode_asked;
    peer.start([&](PtyPeer& p) {
        p.expect("i");
        garbage_sent = Clock::now();  // before the send: the client's pause starts after it
        p.send("garbage\r\n");
        p.expect("i");
        // Taken after the second 'i' has arrived, hence after the client's pause has ended. With
        // garbage_sent taken before it began, the measured gap cannot come out shorter than the
        // pause.
        second_try = Clock::now();
        p.send("0123456789\r\n");
        // Taken after the send, so the time spent writing the ID is not charged to the client.
        id_sent = Clock::now();
        p.expect("g");
        regcode_asked = Clock::now();
        p.send(REGCODE + "\r\n");
        // Goes on reading after the last scripted answer, so a surplus command would show up in
        // received_text() and break the comparison with "iig".
        p.drain();
    });
    EXPECT_EQ(t.client.get_id(), "0123456789\r\n");
    EXPECT_EQ(t.client.get_regcode(), REGCODE + "\r\n");
    EXPECT_EQ(peer.finish(), "");
    EXPECT_EQ(peer.received_text(), "iig");
    EXPECT_GE(second_try - garbage_sent, timing.command_pause);
    // Far below the pause even on a loaded machine: a pause after the good ID would show here.
    EXPECT_LT(regcode_asked - id_sent, timing.command_pause);
}

// --- capture ---

struct CaptureCase {
    const char* name;
    int answer_at;       // the n-th "U" (from 1) is answered
    std::string answer;  // what it is answered with
    // The progress messages expected on the connect callback, as text and line end. Empty means
    // that the capture succeeded before a reset was asked for.
    std::vector<Message> connect;
    // Whether the loader of the D2XX library is expected to run, which here goes with captures
    // that get as far as the kit reset.
    bool d2xx_tried;
};

void PrintTo(const CaptureCase& c, std::ostream* os) {
    *os << c.name;
}

class Capture : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(Capture, EndsAtTheFirstGreetingOrUnknownReply) {
    const CaptureCase& c = GetParam();
    PtyPeer peer;
    int loads = 0;
    // The loader counts its calls and hands back a null pointer, as if there were no D2XX library.
    // The cases answered after the reset show that the capture carries on knocking all the same.
    TestClient t(tandrel::test::fast_timing(), [&] {
        ++loads;
        return std::shared_ptr<tandrel::device::D2xx>();
    });
    t.client.open_serial_port(peer.path(), 115200);
    peer.start([&](PtyPeer& p) {
        // Lets the first answer_at - 1 knocks go unanswered. With answer_at 5, four are met with
        // silence and the fifth gets the answer.
        for (int n = 1; n <= c.answer_at; ++n) p.expect("U");
        p.send(c.answer);
        p.drain();
    });
    t.client.capture_bootloader(peer.path(), 115200);
    EXPECT_EQ(peer.finish(), "");
    // An exact count shows that knocking stops at the answer: one more 'U' after it would make the
    // string longer.
    EXPECT_EQ(peer.received_text(), std::string(c.answer_at, 'U'));
    EXPECT_EQ(t.recorder.connect, c.connect);
    EXPECT_EQ(loads, c.d2xx_tried ? 1 : 0);
    // Also holds for the cases that went through the reset, where the port was closed and opened
    // again by its name.
    EXPECT_TRUE(t.client.serial_port()->is_open());
}

// The first three knocks come before the reset, so an answer to the third leaves no message. The
// prompt follows them, and a dot separates the later attempts: an answer to the fifth knock gives
// the prompt and one dot, an answer to the fourth the prompt alone. A greeting after the reset
// adds a newline message; an "Unknown" reply does not.
INSTANTIATE_TEST_SUITE_P(
    Cases, Capture,
    ::testing::Values(
        CaptureCase{"listening_module_says_unknown", 1, "Unknown command\r\n", {}, false},
        CaptureCase{"greeting_on_third_knock", 3, "\r\nZentrik Bootloader 0.9.2\r\n> ", {}, false},
        CaptureCase{"greeting_after_reset",
                    5,
                    "Bootloader 0.9.2\r\n",
                    {{"Please reset the device", ""}, {".", ""}, {"\n", std::nullopt}},
                    true},
        CaptureCase{
            "unknown_after_reset", 4, "\r\nUnknown\r\n", {{"Please reset the device", ""}}, true}),
    [](const auto& info) { return info.param.name; });

TEST(Capture, SilentBoardFailsAfterElevenAttemptsOfPhaseTwo) {
    PtyPeer peer;
    TestClient t(tandrel::test::fast_timing(40ms));
    t.client.open_serial_port(peer.path(), 115200);
    peer.start([](PtyPeer& p) { p.drain(); });
    try {
        t.client.capture_bootloader(peer.path(), 115200);
        FAIL() << "captured a silent board";
    } catch (const DeviceError& e) {
        EXPECT_STREQ(e.what(), "failed to connect to the board");
    }
    EXPECT_EQ(peer.finish(), "");
    // Three knocks before the reset and eleven after it, 14 in total.
    EXPECT_EQ(peer.received_text(), std::string(3 + 11, 'U'));
    std::vector<Message> expected{{"Please reset the device", ""}};
    // Eleven attempts give ten dots, since a dot stands between two attempts and the last one is
    // followed by the error.
    expected.insert(expected.end(), 10, Message{".", ""});
    EXPECT_EQ(t.recorder.connect, expected);
}

// The first phase runs on the port that is already open, so three knocks go out before the missing
// name matters. The prompt has been shown by then, and the open error reaches the caller in place
// of "failed to connect to the board".
TEST(Capture, ReopenFailureEndsTheCaptureWithTheOpenError) {
    PtyPeer peer;
    TestClient t(tandrel::test::fast_timing(40ms));
    t.client.open_serial_port(peer.path(), 115200);
    peer.start([](PtyPeer& p) { p.drain(); });
    // The name is what the port is reopened by after the reset.
    try {
        t.client.capture_bootloader("/dev/tandrel-missing-port", 115200);
        FAIL() << "captured without a port";
    } catch (const tandrel::device::SerialError& e) {
        // rfind with position 0 can match only at the start, so this is a prefix test. The
        // system's own wording after the prefix is left open.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to open /dev/tandrel-missing-port\nNo such port: ", 0), 0u)
            << e.what();
        EXPECT_EQ(e.error_number(), ENOENT);
    }
    EXPECT_EQ(peer.finish(), "");
    EXPECT_EQ(peer.received_text(), "UUU");
    EXPECT_EQ(t.recorder.connect, (std::vector<Message>{{"Please reset the device", ""}}));
}

TEST(Capture, WithoutKitResetAsksTheUserAndKeepsKnockingPastTheUsualLimit) {
    struct Case {
        std::string answer;
        // A greeting closes the row of dots with a newline message, while an "Unknown" reply
        // leaves it as it is.
        std::vector<Message> tail;  // after the prompt and the dots
    };
    const int answer_at = 15;  // beyond the eleven attempts a kit reset allows
    for (const Case& c : std::vector<Case>{{"Bootloader 0.9.2\r\n", {{"\n", std::nullopt}}},
                                           {"Unknown command\r\n", {}}}) {
        PtyPeer peer;
        int loads = 0;
        TestClient t(tandrel::test::fast_timing(100ms), [&] {
            ++loads;
            return std::shared_ptr<tandrel::device::D2xx>();
        });
        t.client.open_serial_port(peer.path(), 115200);
        peer.start([&](PtyPeer& p) {
            for (int n = 1; n <= answer_at; ++n) p.expect("U");
            p.send(c.answer);
            p.drain();
        });
        // With reset_kit off the user does the reset by hand. An empty reset_attempts sets no
        // limit on the second phase, so knocking goes on until an answer comes or the capture is
        // stopped.
        const tandrel::device::CaptureOptions ask_user{
            .first_attempts = 1, .reset_kit = false, .reset_attempts = {}};
        // The name given for reopening does not exist: the port must not be closed and reopened.
        t.client.capture_bootloader("/dev/tandrel-missing-port", 115200, ask_user);
        EXPECT_EQ(peer.finish(), "");
        EXPECT_EQ(peer.received_text(), std::string(answer_at, 'U'));
        std::vector<Message> expected{{"Please reset the device", ""}};
        // One knock precedes the prompt and 14 follow it, with a dot between each two of those: 15
        // - 2 = 13 dots.
        expected.insert(expected.end(), answer_at - 2, Message{".", ""});
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(t.recorder.connect, expected) << c.answer;
        // Without a kit reset there is no use for the D2XX library, so its loader must not be
        // called.
        EXPECT_EQ(loads, 0);
        EXPECT_TRUE(t.client.serial_port()->is_open());
    }
}

TEST(Capture, AModuleThatNeverEndsALineStillRunsOutOfAttempts) {
    // An application chattering without line feeds: every line read must still come back.
    PtyPeer peer;
    TestClient t(tandrel::test::fast_timing(40ms));
    t.client.open_serial_port(peer.path(), 115200);
    peer.start([](PtyPeer& p) {
        const std::string noise(1024, 'a');
        while (!p.finishing()) {
            p.send(noise);
            // Takes in the client's knocks between two bursts of noise, until 1ms passes without a
            // byte, so that they are counted in received_text().
            while (p.read_byte(1ms)) {
            }
        }
    });
    // first_attempts keeps its default of three knocks; together with the three set here that
    // makes the six expected below.
    const tandrel::device::CaptureOptions no_reset{.reset_kit = false, .reset_attempts = 3};
    try {
        t.client.capture_bootloader(peer.path(), 115200, no_reset);
        FAIL() << "captured a chattering application";
    } catch (const DeviceError& e) {
        EXPECT_STREQ(e.what(), "failed to connect to the board");
    }
    peer.finish();
    EXPECT_EQ(peer.received_text(), std::string(3 + 3, 'U'));
}

// --- operations that need a port ---

TEST(Bootloader, OperationsWithoutAnOpenPortSayNoSerialPortOpen) {
    TestClient t;
    // The operations hold the client by reference, so the same list serves both rounds: first on a
    // client that has not opened a port, then on one whose port was closed.
    std::vector<std::pair<const char*, std::function<void()>>> ops{
        {"capture", [&] { t.client.capture_bootloader("/dev/null", 115200); }},
        {"execute_cmd", [&] { t.client.execute_cmd("b"); }},
        {"execute_cmd_read", [&] { t.client.execute_cmd_read("V"); }},
        {"jump_to_app", [&] { t.client.jump_to_app(); }},
        {"dump_debug_output", [&] { t.client.dump_debug_output(); }},
        {"read_log_dump", [&] { t.client.read_log_dump(); }},
        {"update_image", [&] { t.client.update_image("s", "/dev/null"); }},
    };
    for (int round = 0; round < 2; ++round) {
        for (auto& [name, op] : ops) {
            try {
                op();
                // Records the failure without leaving the test, so the remaining operations are
                // still tried.
                ADD_FAILURE() << name << " ran without a port";
            } catch (const DeviceError& e) {
                EXPECT_STREQ(e.what(), "no serial port open") << name;
            }
        }
        // Round two: a port that was opened and closed again (twice, harmlessly).
        PtyPeer peer;
        t.client.open_serial_port(peer.path(), 115200);
        t.client.close();
        t.client.close();
    }
}

TEST(Bootloader, OpenFailureKeepsThePortNameAndErrno) {
    TestClient t;
    try {
        t.client.open_serial_port("/dev/tandrel-missing-port", 115200);
        FAIL();
    } catch (const tandrel::device::SerialError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to open /dev/tandrel-missing-port\nNo such port: ", 0), 0u)
            << e.what();
        EXPECT_EQ(e.error_number(), ENOENT);
    }
}

TEST(Bootloader, WaitForSerialPortOpensOnceThePortExists) {
    PtyPeer peer;
    tandrel::test::TempDir dir;
    // A link that does not exist yet plays the part of an unplugged port; creating it later makes
    // the pty reachable under that name.
    const std::string link = dir / "port";
    TestClient t;
    std::thread plug([&] {
        // The port appears a little later; the waiting side polls for it.
        std::this_thread::sleep_for(100ms);
        std::filesystem::create_symlink(peer.path(), link);
    });
    t.client.wait_for_serial_port(link, 115200);
    plug.join();
    EXPECT_TRUE(t.client.serial_port()->is_open());
    // The script starts once the port is open. The 'b' sent by jump_to_app() shows that the
    // waiting call left a working connection, not just an open one.
    peer.start([](PtyPeer& p) { p.expect("b"); });
    t.client.jump_to_app();
    EXPECT_EQ(peer.finish(), "");
}

// --- application output ---

TEST(Relay, PassesLinesOnAndDropsInvalidBytes) {
    PtyPeer peer;
    TestClient t;
    std::stop_source stop;
    t.client.set_stop_token(stop.get_token());
    t.client.open_serial_port(peer.path(), 115200);
    peer.start([&](PtyPeer& p) {
        p.send("boot ok\r\n");
        // C3 A9 is a valid two-byte character and passes unchanged. FF and FE cannot occur in
        // UTF-8 and are dropped, which leaves the two blanks side by side in the expected text.
        p.send("caf\xc3\xa9 \xff\xfe ok\r\n");
        // A character split across writes arrives whole.
        p.send("temp 21\xc2");
        // Silence ends a line read; the relay keeps the cut character back until its rest.
        std::this_thread::sleep_for(400ms);
        // The literal is split because a hex escape takes in as many hex digits as follow: written
        // together, \xb0C would be read as one escape. B0 completes the C2 sent before the pause.
        p.send(
            "\xb0"
            "C\r\nno line end");
    });
    // Gives up after 500 rounds of 10ms, about five seconds, so missing output ends in a failed
    // comparison and not in a test that hangs.
    std::thread stopper([&] {
        // Stop once everything has been relayed (or give up after a while).
        for (int i = 0;
             i < 500 && t.recorder.output_text().find("no line end") == std::string::npos; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        stop.request_stop();
    });
    EXPECT_THROW(t.client.dump_debug_output(), tandrel::device::CancelledError);
    stopper.join();
    EXPECT_EQ(peer.finish(), "");
    EXPECT_EQ(t.recorder.output_text(),
              "boot ok\r\ncaf\xc3\xa9  ok\r\ntemp 21\xc2\xb0"
              "C\r\nno line end");
    // The relayed text carries its own line ends, so the message end must be empty; anything else
    // would insert breaks that the module did not send.
    for (const auto& m : t.recorder.output) EXPECT_EQ(m.end, std::optional<std::string>(""));
}

// The peer sends ten digits every 5ms with no line feed and no long silence. A relay that waited
// for a whole line would show nothing and would not get round to the stop flag.
TEST(Relay, OutputWithoutLineEndsStillReachesTheUserAndTheStopFlag) {
    PtyPeer peer;
    TestClient t;
    std::stop_source stop;
    t.client.set_stop_token(stop.get_token());
    t.client.open_serial_port(peer.path(), 115200);
    peer.start([&](PtyPeer& p) {
        while (!p.finishing()) {
            p.send("0123456789");
            std::this_thread::sleep_for(5ms);
        }
    });
    std::thread stopper([&] {
        for (int i = 0; i < 500 && t.recorder.output_text().size() < 200; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        stop.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(t.client.dump_debug_output(), tandrel::device::CancelledError);
    // The stopper asks for the stop after roughly five seconds at the latest, so ten seconds
    // leaves room for a slow machine and still catches a relay that ignores it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    stopper.join();
    peer.finish();
    EXPECT_GE(t.recorder.output_text().size(), 200u);
}

// --- log dump and purge ---

TEST(LogDump, KeepsOnlyLinesLongerThanSixteenBytes) {
    struct Case {
        std::string dump;
        std::string hex;
    };
    for (const Case& c : std::vector<Case>{
             {"x\r\n> \r\n0011223344556677\r\n  aabbccddeeff00112233 \r\n",
              "0011223344556677aabbccddeeff00112233"},
             {"00112233445566\r\n001122334455667\r\n", "001122334455667"},  // 16 and 17 bytes
             {"x\r\n> \r\n", ""},
             {"", ""}}) {
        PtyPeer peer;
        TestClient t;
        t.client.open_serial_port(peer.path(), 115200);
        peer.start([&](PtyPeer& p) {
            p.expect("x");
            p.send(c.dump);
            p.drain();
        });
        EXPECT_EQ(t.client.read_log_dump(), c.hex) << c.dump;
        EXPECT_EQ(peer.finish(), "");
        EXPECT_EQ(peer.received_text(), "x");
    }
}

// A module that pauses inside a line, longer than the quiet line that ends a dump, has not ended
// it: the line is kept whole and the dump goes on, whether the pause comes before the line is long
// enough to be data or after.
TEST(LogDump, APauseInsideALineKeepsTheLineWholeAndTheDumpGoesOn) {
    const std::string line = "00112233445566778899aabbccddeeff";
    // A cut at 6 leaves a piece too short to count as data, a cut at 24 leaves one already long
    // enough. Judging the pieces separately would lose digits in the first case.
    for (const std::size_t cut : {std::size_t{6}, std::size_t{24}}) {
        PtyPeer peer;
        TestClient t;
        t.client.open_serial_port(peer.path(), 115200);
        peer.start([&](PtyPeer& p) {
            p.expect("x");
            p.send("x\r\n" + line + "\r\n" + line.substr(0, cut));
            // The module's pause: three times the dump's quiet line at this baud rate, well
            // within the read time-out.
            std::this_thread::sleep_for(100ms);
            p.send(line.substr(cut) + "\r\n" + line + "\r\n");
            p.drain();
        });
        EXPECT_EQ(t.client.read_log_dump(), line + line + line) << cut;
        EXPECT_EQ(peer.finish(), "");
    }
}

TEST(LogDump, ADumpPastTheLimitIsAnError) {
    // 40 data lines of 32 hex digits: 640 log bytes.
    std::string dump;
    for (int i = 0; i < 40; ++i) dump += "00112233445566778899aabbccddeeff\r\n";
    // The limit is in log bytes, two hex digits each: 40 lines of 32 digits are 1280 digits or 640
    // bytes. Exactly 640 is still accepted, 639 is the nearest value that fails, and 100 is passed
    // early in the dump.
    for (const std::size_t limit : {std::size_t{640}, std::size_t{639}, std::size_t{100}}) {
        PtyPeer peer;
        TestClient t;
        t.client.open_serial_port(peer.path(), 115200);
        peer.start([&](PtyPeer& p) {
            p.expect("x");
            p.send(dump);
            p.drain();
        });
        if (limit >= 640) {
            EXPECT_EQ(t.client.read_log_dump(limit).size(), 1280u);
        } else {
            try {
                t.client.read_log_dump(limit);
                ADD_FAILURE() << "no error past " << limit << " bytes";
            } catch (const LogTooLargeError& e) {
                EXPECT_NE(
                    std::string(e.what()).find("goes on past " + std::to_string(limit) + " bytes"),
                    std::string::npos)
                    << e.what();
            }
        }
        // With a low limit the read can end while part of the dump is still unread, so the port is
        // closed before the peer is told to finish.
        t.client.serial_port()->close();
        peer.finish();
    }
}

TEST(LogPurge, PurgedIsTrueFailIsFalseAnythingElseIsAnError) {
    struct Case {
        std::deque<std::string> replies;
        // Separates the four ways purge_log() can end. After "Unknown" the command is repeated, so
        // that case still comes out as 1; "busy" is a reply, but one with no meaning here, and
        // gives -1.
        int outcome;  // 1 true, 0 false, -1 device error, -2 time-out
    };
    for (const Case& c : std::vector<Case>{{{"!\r\nLog purged\r\n"}, 1},
                                           {{"Erase Fail\r\n"}, 0},
                                           {{"Unknown\r\n", "purged\r\n"}, 1},
                                           {{"busy\r\n"}, -1},
                                           {{}, -2}}) {
        PtyPeer peer;
        TestClient t;
        t.client.open_serial_port(peer.path(), 115200);
        peer.start([&](PtyPeer& p) { respond(p, {{'!', c.replies}}); });
        switch (c.outcome) {
            case 1:
                EXPECT_TRUE(t.client.purge_log());
                break;
            case 0:
                EXPECT_FALSE(t.client.purge_log());
                break;
            case -1:
                try {
                    t.client.purge_log();
                    ADD_FAILURE() << "no error";
                } catch (const TimeoutError&) {
                    // A time-out would mean that the "busy" line was taken for silence, so it is
                    // caught ahead of the general device error.
                    ADD_FAILURE() << "wrong error";
                } catch (const DeviceError& e) {
                    EXPECT_STREQ(e.what(), "Unexpected reply to the log purge: b'busy\\r\\n'");
                }
                break;
            default:
                EXPECT_THROW(t.client.purge_log(), TimeoutError);
        }
        EXPECT_EQ(peer.finish(), "");
    }
}

// With std::nullopt in place of a limit, purge_log() repeats the command until the reply says
// purged or Fail. "busy", silence and "Unknown" each lead to another '!', three in both cases. A
// Fail reply is an answer too: it ends the loop with false.
TEST(LogPurge, UntilAnsweredResendsOnSilenceAndOtherReplies) {
    struct Case {
        std::deque<std::string> replies;  // "" is silence
        bool purged;
        std::string sent;
    };
    for (const Case& c : std::vector<Case>{
             {{"busy\r\n", "", "!\r\nLog purged\r\n"}, true, "!!!"},
             {{"", "Unknown\r\n", "Log purge Fail\r\n"}, false, "!!!"},
         }) {
        PtyPeer peer;
        TestClient t;
        t.client.open_serial_port(peer.path(), 115200);
        peer.start([&](PtyPeer& p) { respond(p, {{'!', c.replies}}); });
        EXPECT_EQ(t.client.purge_log(std::nullopt), c.purged) << c.sent;
        EXPECT_EQ(peer.finish(), "");
        EXPECT_EQ(peer.received_text(), c.sent);
    }
}

TEST(LogPurge, StopFlagEndsAPurgeThatIsNeverAnswered) {
    PtyPeer peer;
    TestClient t;
    t.client.open_serial_port(peer.path(), 115200);
    peer.start([](PtyPeer& p) { p.drain(); });
    std::stop_source stop;
    t.client.set_stop_token(stop.get_token());
    std::thread stopper([&] {
        // Stop only once the purge has been resent, so the repetition is what gets cut short.
        while (peer.received_text().size() < 2) std::this_thread::sleep_for(5ms);
        stop.request_stop();
    });
    // The peer reads but does not reply, so the stop request is what ends this call.
    EXPECT_THROW(t.client.purge_log(std::nullopt), tandrel::device::CancelledError);
    stopper.join();
    EXPECT_EQ(peer.finish(), "");
}

}  // namespace
