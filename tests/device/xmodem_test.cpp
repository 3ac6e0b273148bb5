// The XMODEM-CRC sender and the command exchange around it, against a scripted receiver.
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <numeric>
#include <sstream>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "pty_peer.h"
#include "test_client.h"
#include "tests/support/process_runner.h"
#include "tools/device/xmodem_crc.h"
#include "xmodem_receiver.h"

using namespace std::chrono_literals;
using tandrel::device::DeviceError;
using tandrel::test::Message;
using tandrel::test::PtyPeer;
using tandrel::test::ReceiverLog;
using tandrel::test::ReceiverScript;
using tandrel::test::TestClient;

namespace {

// Fills a test image with a repeatable pattern. i * 31 alone repeats modulo 256 every 256 bytes,
// which is every second 128-byte block; the i / 251 term breaks that up. With seed 1, byte 0 is 7
// and byte 256 is 8, so a block that is lost, doubled or sent out of order changes the data the
// receiver collects.
std::string image_of(std::size_t size, unsigned seed = 1) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 31 + seed * 7 + i / 251) & 0xFF);
    return s;
}

// What the receiver should have collected for an image: its bytes, filled with 0xFF up to a whole
// number of 128-byte blocks. 129 bytes give (129 + 127) / 128 * 128 = 256; an exact multiple stays
// as it is and an empty image stays empty.
std::vector<std::uint8_t> padded(const std::string& image) {
    std::vector<std::uint8_t> out(image.begin(), image.end());
    out.resize((image.size() + 127) / 128 * 128, 0xFF);
    return out;
}

// Both ends of one transfer: ok is what _xmodem_send returned, log is what the scripted receiver
// made of the blocks, and wire holds the raw bytes, including those that arrived after the
// receiver had stopped.
struct Transfer {
    bool ok;
    ReceiverLog log;
    std::string peer_error;
    std::vector<std::uint8_t> wire;  // everything the sender sent
};

// Sends one image straight through _xmodem_send, with no command exchange before it. The receiver
// runs on the peer's thread while the client sends on this one. ncg = true tells the client that
// the receiver's "C" has already been seen, so it starts without waiting for one.
Transfer send_image(TestClient& t, const std::string& image, const ReceiverScript& script,
                    bool ncg = false, bool quiet = true) {
    PtyPeer peer;
    t.client.open_serial_port(peer.path(), 115200);
    ReceiverLog log;
    peer.start([&](PtyPeer& p) {
        // The peer thread fills log through this reference, so this thread must not read it until
        // peer.finish() has returned.
        log = receive_xmodem(p, script);
        if (!log.ended) p.drain();  // keep recording until the sender is done
    });
    std::istringstream stream(image);
    bool ok = t.client._xmodem_send(stream, ncg, quiet);
    // Finish first, then read: log and the recorded bytes are complete only once the peer's part
    // has ended.
    std::string err = peer.finish();
    return {ok, log, err, peer.received()};
}

// With no bytes there is no block to pad: the whole wire is one EOT, and no progress is reported
// because progress follows blocks.
TEST(Xmodem, EmptyImageSendsOnlyEot) {
    TestClient t;
    Transfer r = send_image(t, "", {});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.peer_error, "");
    EXPECT_EQ(r.wire, std::vector<std::uint8_t>{0x04});
    EXPECT_TRUE(t.recorder.progress.empty());
}

// 129 bytes is the smallest image that needs a second block, which then carries 1 image byte and
// 127 bytes of fill.
TEST(Xmodem, ShortLastBlockIsPaddedWithFF) {
    TestClient t;
    const std::string image = image_of(129);
    Transfer r = send_image(t, image, {});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.log.data, padded(image));
    EXPECT_EQ(r.log.numbers, (std::vector<int>{1, 2}));
    // Progress counts whole blocks sent, fill included: it ends at 256, not at the image's 129
    // bytes.
    EXPECT_EQ(t.recorder.progress, (std::vector<std::uint64_t>{128, 256}));
    // Exact first block: SOH, number, complement, data, CRC high byte first; then EOT last.
    ASSERT_EQ(r.wire.size(), 2 * 133u + 1);
    EXPECT_EQ(r.wire[0], 0x01);
    EXPECT_EQ(r.wire[1], 0x01);
    EXPECT_EQ(r.wire[2], 0xFE);
    // The data starts after the three header bytes and runs for 128, so the CRC sits at 3 + 128 =
    // 131 and 132. The size check above has to be an ASSERT, since these indexes would otherwise
    // run past a short recording.
    std::uint16_t crc = tandrel::device::calc_crc(std::span(r.wire).subspan(3, 128));
    EXPECT_EQ(r.wire[131], crc >> 8);
    EXPECT_EQ(r.wire[132], crc & 0xFF);
    EXPECT_EQ(r.wire.back(), 0x04);
}

// 258 blocks go two past the point where the one-byte block number wraps. The sequence is 1 to
// 255, then 0, 1, 2: numbering starts at 1, but the wrap goes through 0.
TEST(Xmodem, BlockNumbersWrapAfter255) {
    TestClient t;
    // Five bytes short of 258 full blocks, so the last block is also a padded one.
    const std::string image = image_of(258 * 128 - 5);
    Transfer r = send_image(t, image, {});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.log.data, padded(image));
    ASSERT_EQ(r.log.numbers.size(), 258u);
    // Index i holds block i + 1: i = 254 gives 255, i = 255 gives 256 % 256 = 0 with complement
    // 255, and i = 256 gives 1 again.
    for (std::size_t i = 0; i < 258; ++i) {
        EXPECT_EQ(r.log.numbers[i], static_cast<int>((i + 1) % 256)) << i;
        EXPECT_EQ(r.log.complements[i], 255 - r.log.numbers[i]) << i;
    }
    EXPECT_EQ(r.log.numbers[255], 0);
    EXPECT_EQ(t.recorder.progress.back(), 258u * 128);
    // One report for each block; a second report for the same block would make the list longer
    // than 258.
    EXPECT_EQ(t.recorder.progress.size(), 258u);
}

// One scripted fault with everything it should lead to. The cases fill the fields by position, so
// a new field in the middle shifts the values of every case below.
struct FaultCase {
    const char* name;
    ReceiverScript script;
    bool ncg;
    bool quiet;
    bool ok;
    std::vector<Message> update;
    // Counts every copy sent, not distinct blocks: a five-block image with one block repeated
    // gives 6.
    int blocks_on_wire;
    std::string tail;  // what the sender sent after its blocks
};

// googletest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failing case would be shown as a dump of the struct's raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class XmodemFaults : public ::testing::TestWithParam<FaultCase> {};

// Runs one case with a five-block image and checks four things: the sender's result, the messages
// it reported, how many blocks it sent, and exactly which bytes followed them.
TEST_P(XmodemFaults, EndAsTheReceiverDecides) {
    const FaultCase& c = GetParam();
    // The short read time-out matters for the cases in which the receiver says nothing, since the
    // sender has to wait out its silence there, several times over for an unanswered EOT.
    TestClient t(tandrel::test::fast_timing(100ms));
    const std::string image = image_of(5 * 128);
    Transfer r = send_image(t, image, c.script, c.ncg, c.quiet);
    EXPECT_EQ(r.peer_error, "");
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(t.recorder.update, c.update);
    std::size_t soh = 0;
    // Steps in whole blocks of 133 bytes and looks at the first byte of each, so a 0x01 inside the
    // payload is not counted. It stops at the first EOT (0x04) or CAN (0x18), which is where the
    // tail begins.
    for (std::size_t i = 0; i < r.wire.size(); i += 133) {
        if (r.wire[i] != 0x01) break;
        ++soh;
    }
    EXPECT_EQ(soh, static_cast<std::size_t>(c.blocks_on_wire));
    // Guards the iterator below. If the wire ended inside a block, that block would still have
    // been counted: 400 bytes give SOH at 0, 133, 266 and perhaps 399, and 4 * 133 = 532 lies past
    // the end.
    ASSERT_GE(r.wire.size(), soh * 133);
    EXPECT_EQ(std::string(r.wire.begin() + static_cast<std::ptrdiff_t>(soh * 133), r.wire.end()),
              c.tail);
    // The data is compared for successful transfers only; a failed one leaves the receiver with
    // part of the image at most.
    if (c.ok) {
        EXPECT_EQ(r.log.data, padded(image));
    }
}

// Builds a script from the defaults plus the change made by f, so that a case names just the
// setting it is about. The script is passed by reference because f has to alter this copy.
ReceiverScript with(std::function<void(ReceiverScript&)> f) {
    ReceiverScript s;
    f(s);
    return s;
}

// These strings are built at start-up in the order in which they stand. EOTS_THEN_CANCEL is made
// from CANCEL and has to stay below it.
const std::string EOT = "\x04";
// A sender that gives up inside a transfer cancels it, so that the receiver drops the partial
// image and listens for commands again.
const std::string CANCEL = "\x18\x18";
// EOT sent a few times without an ACK, then the cancel.
const std::string EOTS_THEN_CANCEL = "\x04\x04\x04\x04\x04" + CANCEL;

// In the block counts a repeat adds one: a NAK once on block 3 gives 5 + 1 = 6, while block 2
// refused twice gives blocks 1, 2, 2 = 3 and then the cancel. quiet hides "!" and "$" but not "*",
// the report that no "C" came. In that case nothing has been sent yet, so there is no cancel
// either. Case names become test names, so they must be unique and hold just letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, XmodemFaults,
                         ::testing::Values(FaultCase{"one_nak_then_ack",
                                                     with([](auto& s) { s.nak_once = {3}; }),
                                                     false,
                                                     true,
                                                     true,
                                                     {},
                                                     6,
                                                     EOT},
                                           FaultCase{"one_nak_reported_when_not_quiet",
                                                     with([](auto& s) { s.nak_once = {3}; }),
                                                     false,
                                                     false,
                                                     true,
                                                     {{"!", ""}},
                                                     6,
                                                     EOT},
                                           FaultCase{"two_naks_cancel",
                                                     with([](auto& s) { s.nak_always = {2}; }),
                                                     false,
                                                     false,
                                                     false,
                                                     {{"!", ""}, {"!", ""}},
                                                     3,
                                                     CANCEL},
                                           FaultCase{"other_answer_cancels",
                                                     with([](auto& s) { s.garbage_at = 2; }),
                                                     false,
                                                     false,
                                                     false,
                                                     {{"$", ""}},
                                                     2,
                                                     CANCEL},
                                           FaultCase{"other_answer_quiet",
                                                     with([](auto& s) { s.garbage_at = 4; }),
                                                     false,
                                                     true,
                                                     false,
                                                     {},
                                                     4,
                                                     CANCEL},
                                           FaultCase{"no_c_gives_star",
                                                     with([](auto& s) { s.send_c = false; }),
                                                     false,
                                                     true,
                                                     false,
                                                     {{"*", ""}},
                                                     0,
                                                     ""},
                                           FaultCase{"c_already_seen",
                                                     with([](auto& s) { s.send_c = false; }),
                                                     true,
                                                     true,
                                                     true,
                                                     {},
                                                     5,
                                                     EOT},
                                           FaultCase{"stale_c_before_first_ack",
                                                     with([](auto& s) { s.stale_c = 2; }),
                                                     false,
                                                     true,
                                                     true,
                                                     {},
                                                     5,
                                                     EOT},
                                           FaultCase{"stale_c_with_c_seen",
                                                     with([](auto& s) { s.stale_c = 1; }),
                                                     true,
                                                     true,
                                                     true,
                                                     {},
                                                     5,
                                                     EOT},
                                           FaultCase{"nak_then_ack_on_eot_succeeds",
                                                     with([](auto& s) { s.nak_eots = 1; }),
                                                     false,
                                                     true,
                                                     true,
                                                     {},
                                                     5,
                                                     EOT + EOT},
                                           // No acknowledged end: the receiver may not have
                                           // kept the image, and is told to drop it.
                                           FaultCase{"nak_on_every_eot_fails",
                                                     with([](auto& s) { s.nak_eot = true; }),
                                                     false,
                                                     true,
                                                     false,
                                                     {},
                                                     5,
                                                     EOTS_THEN_CANCEL},
                                           FaultCase{"silent_eot_fails",
                                                     with([](auto& s) { s.answer_eot = false; }),
                                                     false,
                                                     true,
                                                     false,
                                                     {},
                                                     5,
                                                     EOTS_THEN_CANCEL}),
                         [](const auto& info) { return info.param.name; });

TEST(Xmodem, CAfterTheFirstAckIsABadAnswer) {
    // Only the first block may be answered late behind a stale "C"; later a "C" is garbage.
    TestClient t(tandrel::test::fast_timing(100ms));
    PtyPeer peer;
    t.client.open_serial_port(peer.path(), 115200);
    // Scripted by hand because ReceiverScript's stale_c puts its "C"s before the answer to the
    // first block, and this one has to come before the second.
    peer.start([](PtyPeer& p) {
        p.send("C");
        p.read_exact(133);
        p.send("\x06");
        p.read_exact(133);
        // The ACK right behind the "C" is the trap: a sender that skipped the "C" here, as it may
        // on the first block, would find the ACK and go on to block 3.
        p.send("C\x06");
        p.drain();
    });
    std::istringstream stream(image_of(3 * 128));
    EXPECT_FALSE(t.client._xmodem_send(stream, false, false));
    EXPECT_EQ(peer.finish(), "");
    EXPECT_EQ(t.recorder.update, (std::vector<Message>{{"$", ""}}));
    // Two blocks and the two CAN bytes, 268 in all: the third block was not sent.
    EXPECT_EQ(peer.received().size(), 2 * 133u + 2);
}

// --- the command exchange and one image ---

// A bootloader that answers the image command with scripted lines, then maybe receives.
struct Attempt {
    std::string reply;  // sent after the command
    bool receive;       // run the receiver afterwards
    ReceiverScript script;
};

// The result of one update_image call, seen from both ends. received holds all bytes the client
// sent, commands and blocks together.
struct UpdateRun {
    std::string error;  // empty on success
    std::string peer_error;
    std::string received;
    // One entry for each attempt that ran the receiver, not for each attempt: a script of one
    // transfer and two "Fail" replies leaves a single log.
    std::vector<ReceiverLog> logs;
};

// Plays a bootloader through the given attempts while update_image runs on this thread. With a
// handle, the image comes from that stream and path serves as its name in the messages; without
// one, the client opens path itself.
UpdateRun run_update(TestClient& t, const std::string& command, const std::string& path,
                     std::vector<Attempt> attempts,
                     std::shared_ptr<std::istream> handle = nullptr) {
    PtyPeer peer;
    t.client.open_serial_port(peer.path(), 115200);
    std::vector<ReceiverLog> logs;
    peer.start([&](PtyPeer& p) {
        for (const Attempt& a : attempts) {
            // Each attempt starts with the client sending the command again, so the script waits
            // for it here before it replies.
            p.expect(command);
            p.send(a.reply);
            if (a.receive) logs.push_back(receive_xmodem(p, a.script));
        }
        // Goes on recording after the last attempt, so that anything the client still sends shows
        // up in received.
        p.drain();
    });
    UpdateRun run;
    try {
        t.client.update_image(command, path, handle);
    } catch (const DeviceError& e) {
        run.error = e.what();
    }
    run.peer_error = peer.finish();
    // The peer thread appends to logs, so they are copied after finish() and not before.
    run.logs = logs;
    std::vector<std::uint8_t> r = peer.received();
    run.received.assign(r.begin(), r.end());
    return run;
}

// 1025 bytes is one more than 1 KiB, which shows that the reported size is rounded up to 2K. On
// the wire it takes (1025 + 127) / 128 = 9 blocks, hence the last progress value of 9 * 128 =
// 1152.
TEST(UpdateImage, ReportsSizeAndDoneAroundTheTransfer) {
    tandrel::test::TempDir dir;
    const std::string path = dir / "app.bin";
    const std::string image = image_of(1025);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the client opens it.
    std::ofstream(path, std::ios::binary) << image;
    TestClient t;
    UpdateRun run = run_update(t, "s", path, {{"s\r\nReady\r\n", true, {}}});
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.peer_error, "");
    ASSERT_EQ(run.logs.size(), 1u);
    EXPECT_EQ(run.logs[0].data, padded(image));
    EXPECT_EQ(t.recorder.update, (std::vector<Message>{{"\nProgramming " + path + " (2K) ", ""},
                                                       {"done", std::nullopt}}));
    EXPECT_EQ(t.recorder.progress.back(), 9u * 128);
}

// The rounding up must not turn 0 bytes into 1K, and an empty image still ends with "done".
TEST(UpdateImage, EmptyImageIsZeroK) {
    auto stream = std::make_shared<std::istringstream>("");
    TestClient t;
    UpdateRun run = run_update(t, "o", "net.bin", {{"Ready\r\n", true, {}}}, stream);
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(t.recorder.update,
              (std::vector<Message>{{"\nProgramming net.bin (0K) ", ""}, {"done", std::nullopt}}));
    EXPECT_TRUE(t.recorder.progress.empty());
}

TEST(UpdateImage, CInTheReplyStartsTheFirstBlockAtOnce) {
    TestClient t;
    auto stream = std::make_shared<std::istringstream>(image_of(300));
    ReceiverScript no_c;
    // The only "C" in this run is the one at the end of the reply. If the client dropped it while
    // reading the reply lines, it would wait for another that does not come and the transfer would
    // fail.
    no_c.send_c = false;
    UpdateRun run =
        run_update(t, "a4000", "sys.bin", {{"a4000\r\nReady\r\nC", true, no_c}}, stream);
    EXPECT_EQ(run.error, "");
    ASSERT_EQ(run.logs.size(), 1u);
    EXPECT_EQ(run.logs[0].data, padded(image_of(300)));
}

TEST(UpdateImage, ACInTheEchoedCommandIsNoRequestForBlocks) {
    // The echo of a raw command "CAL" holds a "C"; the receiver asks for blocks only later.
    TestClient t(tandrel::test::fast_timing(100ms));
    const std::string image = image_of(300);
    auto stream = std::make_shared<std::istringstream>(image);
    ReceiverScript starting;
    // A first block sent on the strength of the echo would fall into these 300 ms and be thrown
    // away by the receiver, so mistaking the echo for a request cannot go unnoticed.
    starting.deaf_for = 300ms;
    UpdateRun run = run_update(t, "CAL", "cal.bin", {{"CAL\r\nReady\r\n", true, starting}}, stream);
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.peer_error, "");
    ASSERT_EQ(run.logs.size(), 1u);
    EXPECT_EQ(run.logs[0].data, padded(image));
}

TEST(UpdateImage, FailOnEveryAttemptIsAPartitionError) {
    TestClient t;
    auto stream = std::make_shared<std::istringstream>(image_of(10));
    UpdateRun run = run_update(
        t, "s", "app.bin",
        {{"Fail\r\n", false, {}}, {"Fail\r\n", false, {}}, {"Fail\r\n", false, {}}}, stream);
    EXPECT_EQ(run.error,
              "partition error: Please confirm if correct system image has been programmed");
    // Three commands and nothing else: after "Fail" the client sends no block, no EOT and no
    // cancel, just the next attempt's command.
    EXPECT_EQ(run.received, "sss");
    // The heading is reported once for the call, not once for each attempt, and there is no
    // "done".
    EXPECT_EQ(t.recorder.update, (std::vector<Message>{{"\nProgramming app.bin (1K) ", ""}}));
}

// "Fail" is the bootloader's whole answer: the attempt ends there instead of waiting out the
// silence of the lines that never come. The read time-out is long enough that waiting it out
// even once would outlast the stop that cuts the run short.
TEST(UpdateImage, AFailReplyEndsTheAttemptAtOnce) {
    auto timing = tandrel::test::fast_timing(20s);
    TestClient t(timing);
    std::stop_source stop;
    t.client.set_stop_token(stop.get_token());
    // Cuts a hanging run short. The predicate is constantly false, so wait_for returns false after
    // 10 s and also when the watchdog itself is told to stop; the client's stop is requested in
    // both cases, but in the second the run is already over. condition_variable_any is needed
    // because the plain condition variable cannot wait on a stop_token.
    std::jthread watchdog([&](std::stop_token done) {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, done, 10s, [] { return false; })) stop.request_stop();
    });
    auto stream = std::make_shared<std::istringstream>(image_of(10));
    UpdateRun run = run_update(
        t, "s", "app.bin",
        {{"Fail\r\n", false, {}}, {"Fail\r\n", false, {}}, {"Fail\r\n", false, {}}}, stream);
    // Wakes the watchdog now, since its join would otherwise last for the rest of the 10 s.
    watchdog.request_stop();
    EXPECT_EQ(run.error,
              "partition error: Please confirm if correct system image has been programmed");
    EXPECT_EQ(run.received, "sss");
}

// The same "Fail" replies as in the partition error, but after one attempt in which blocks were
// already flowing. That one start is enough to change the final error, even though the last two
// attempts are refused outright.
TEST(UpdateImage, FailAfterAStartedTransferCouldNotUpdate) {
    TestClient t(tandrel::test::fast_timing(100ms));
    auto stream = std::make_shared<std::istringstream>(image_of(600));
    ReceiverScript nak;
    nak.nak_always = {2};
    UpdateRun run = run_update(
        t, "S", "p2.bin",
        {{"Ready\r\n", true, nak}, {"Fail\r\n", false, {}}, {"Fail\r\n", false, {}}}, stream);
    EXPECT_EQ(run.error, "Could not update module");
    EXPECT_EQ(run.peer_error, "");
}

// The failed attempt has already read three blocks from the stream. Without a rewind the second
// would begin at byte 384 or later, so both the full data and the first block number 1 are
// checked.
TEST(UpdateImage, RetryAfterAFailedTransferResendsFromTheStart) {
    TestClient t(tandrel::test::fast_timing(100ms));
    const std::string image = image_of(700);
    auto stream = std::make_shared<std::istringstream>(image);
    ReceiverScript broken;
    broken.garbage_at = 3;
    UpdateRun run = run_update(t, "s", "app.bin",
                               {{"Ready\r\n", true, broken}, {"Ready\r\n", true, {}}}, stream);
    EXPECT_EQ(run.error, "");
    ASSERT_EQ(run.logs.size(), 2u);
    EXPECT_EQ(run.logs[1].data, padded(image));
    EXPECT_EQ(run.logs[1].numbers.front(), 1);
}

// The two CAN bytes have to reach the receiver before the next command; otherwise it would still
// be waiting for a block when the "s" arrives.
TEST(UpdateImage, RetryAfterTwoNaksCancelsTheTransferAndStartsAgain) {
    TestClient t(tandrel::test::fast_timing(100ms));
    const std::string image = image_of(700);
    auto stream = std::make_shared<std::istringstream>(image);
    ReceiverScript refuses_block_2;
    refuses_block_2.nak_always = {2};
    UpdateRun run = run_update(
        t, "s", "app.bin", {{"Ready\r\n", true, refuses_block_2}, {"Ready\r\n", true, {}}}, stream);
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.peer_error, "");
    ASSERT_EQ(run.logs.size(), 2u);
    EXPECT_TRUE(run.logs[0].cancelled);
    EXPECT_EQ(run.logs[1].data, padded(image));
}

// Shows the order of the checks: the port comes first, so the missing file is not mentioned until
// a port is open. Both fail before the "Programming" heading, which is why no message is recorded.
TEST(UpdateImage, MissingFileAndNoPort) {
    TestClient t;
    try {
        t.client.update_image("s", "/nonexistent/app.bin");
        FAIL();
    } catch (const DeviceError& e) {
        EXPECT_STREQ(e.what(), "no serial port open");
    }
    PtyPeer peer;
    t.client.open_serial_port(peer.path(), 115200);
    try {
        t.client.update_image("s", "/nonexistent/app.bin");
        FAIL();
    } catch (const DeviceError& e) {
        EXPECT_STREQ(e.what(), "Can't open /nonexistent/app.bin");
    }
    EXPECT_TRUE(t.recorder.update.empty());
}

// The peer hangs up in place of its answer to block 4. Progress is reported for answered blocks,
// so three reports remain of the twenty blocks.
TEST(UpdateImage, UnplugDuringTheTransferIsASerialError) {
    TestClient t;
    auto stream = std::make_shared<std::istringstream>(image_of(20 * 128));
    PtyPeer peer;
    t.client.open_serial_port(peer.path(), 115200);
    peer.start([](PtyPeer& p) {
        p.expect("s");
        p.send("Ready\r\n");
        ReceiverScript s;
        s.unplug_at = 4;
        receive_xmodem(p, s);
    });
    // The lost port has to come out as a SerialError. The peer answers one command only, so it has
    // nothing to offer a second attempt.
    EXPECT_THROW(t.client.update_image("s", "app.bin", stream), tandrel::device::SerialError);
    EXPECT_EQ(peer.finish(), "");
    EXPECT_EQ(t.recorder.progress.size(), 3u);
}

TEST(UpdateImage, UnreadableStreamIsAnErrorNotAShortImage) {
    // A stream that fails mid-way must not end the transfer as if the image were complete.
    struct FailingBuf : std::streambuf {
        int calls = 0;
        int_type underflow() override {
            // Two fills of 128 bytes succeed and the third throws. std::istream catches the
            // exception and sets badbit, so to the reader it looks like a short read unless it
            // tells bad from end of file. calls is not reset by a seek.
            if (++calls > 2) throw std::ios_base::failure("disk error");
            static char data[128] = {};
            setg(data, data, data + sizeof data);
            return traits_type::to_int_type(data[0]);
        }
        off_type at = 0;
        pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                         std::ios_base::openmode) override {
            // Claims a length of 100000 bytes, so that measuring the stream by seeking to its end
            // works and the failure appears only while reading.
            at = dir == std::ios_base::end   ? 100000 + off
                 : dir == std::ios_base::beg ? off
                                             : at + off;
            return at;
        }
        pos_type seekpos(pos_type pos, std::ios_base::openmode) override { return at = pos; }
    };
    FailingBuf buf;
    auto stream = std::make_shared<std::istream>(&buf);
    TestClient t;
    UpdateRun run = run_update(t, "s", "app.bin", {{"Ready\r\n", true, {}}}, stream);
    EXPECT_EQ(run.error, "Failed to read the image");
    ASSERT_EQ(run.logs.size(), 1u);
    // An EOT here would have told the receiver that the blocks it had so far were the complete
    // image.
    EXPECT_EQ(run.logs[0].eots, 0);
}

}  // namespace
