// log_util against a scripted module on a pseudo-terminal, for dumps and replies the simulator
// does not produce: which dump lines count as data, dumps that are not hex, and a module that
// never answers the purge command.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/device/pty_peer.h"
#include "tests/log_util/log_util_fixture.h"
#include "tests/support/wait.h"
#include "tools/device/port_enumeration.h"

namespace tandrel::test {
namespace {

// Bounds each wait for a command byte in the scripts, and the waits on the tool in the Ctrl-C dump
// test, so a tool that stays silent cannot hang them.
constexpr auto COMMAND_WAIT = 10s;

std::string hex_of(const std::string& bytes) {
    static const char* const DIGITS = "0123456789abcdef";
    std::string text;
    // The loop variable is unsigned because a plain char may be negative from 0x80 up, and the
    // shift would then index before DIGITS. Byte 0xA5 gives "a5".
    for (unsigned char b : bytes) {
        text += DIGITS[b >> 4];
        text += DIGITS[b & 0xF];
    }
    return text;
}

// A listening bootloader: greets the first "U", then answers the dump command with `dump`.
void dump_script(PtyPeer& peer, const std::string& dump) {
    // The order mirrors the tool's: it sends "U" until it knows the bootloader is there, and only
    // then "x". Sending the dump before "x" arrives would mix it with the greeting.
    peer.read_until('U', COMMAND_WAIT);
    peer.send("Zentrik Bootloader 1.0.3\r\nAutobaud locked\r\n");
    peer.read_until('x', COMMAND_WAIT);
    peer.send(dump);
    peer.drain();
}

using LogUtilDump = LogUtilTest;

// A module that streams valid hex without end: Ctrl-C cuts the dump short, and the run says so
// instead of ending as a success.
TEST_F(LogUtilDump, CtrlCDuringTheDumpExits130) {
    std::atomic<bool> streaming{true};
    std::atomic<bool> dumping{false};
    PtyPeer peer;
    peer.start([&](PtyPeer& p) {
        p.read_until('U', COMMAND_WAIT);
        p.send("Zentrik Bootloader 1.0.3\r\nAutobaud locked\r\n");
        p.read_until('x', COMMAND_WAIT);
        const std::string line = std::string(64, 'a') + "\r\n";
        while (streaming && !p.finishing()) {
            p.send(line);
            dumping = true;
            std::this_thread::sleep_for(1ms);
        }
        p.drain();
    });
    const std::string file = dir.file("dump.bin");
    auto proc = start({"-p", peer.path(), "-o", file});
    // The module took the dump command and streams: "Start reading the log" comes before the
    // command, so a signal sent on that line could land before the dump begins.
    ASSERT_TRUE(wait_until([&] { return dumping.load(); }, COMMAND_WAIT)) << proc->out();
    proc->send_signal(SIGINT);
    auto r = proc->wait(COMMAND_WAIT);
    streaming = false;
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 130);
    EXPECT_EQ(r.err, "\nInterrupted\n");
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(peer.finish(), "");
}

TEST_F(LogUtilDump, TakesTrimmedLinesLongerThanSixteenBytesAndSkipsShorterOnes) {
    const std::string log = mixed_log(30);
    // The dump below cuts this text at 16 and 80 digits and puts a short line between the last two
    // pieces. Only if the blanks are trimmed and all the short lines are dropped do the pieces
    // join up to the log again.
    const std::string hex = hex_of(log);
    // 16 digits + LF is 17 bytes: data. 14 digits + CR LF is 16 bytes: not data.
    const std::string dump =
        "x\r\n"
        "OK\r\n"
        "00112233445566\r\n" +
        hex.substr(0, 16) + "\n" +               //
        " \t" + hex.substr(16, 64) + "  \r\n" +  //
        "Dump\r\n" +                             //
        hex.substr(80) + "\r\n";
    PtyPeer peer;
    peer.start([&](PtyPeer& p) { dump_script(p, dump); });
    const std::string file = dir.file("dump.bin");
    auto r = run({"-p", peer.path(), "-o", file});
    EXPECT_EQ(peer.finish(), "");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, reading_output(peer.path(), file, log));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two binary logs.
    EXPECT_TRUE(read_file(file) == log);
}

TEST_F(LogUtilDump, ALineLongerThanALineReadIsKeptWhole) {
    // Pieces of a long line are data even when the last one is shorter than a data line.
    const std::string log = mixed_log(3000);
    const std::string hex = hex_of(log);
    // Keeps substr(4100) below in range and leaves digits for the last line. The first data line
    // has 4100 digits: if a read stops at 4096 bytes, the rest is 4 digits plus CR LF, 6 bytes,
    // which the length rule alone would throw away.
    ASSERT_GT(hex.size(), 4096u + 8);
    const std::string dump = "x\r\n" + hex.substr(0, 4096 + 4) + "\r\n" + hex.substr(4100) + "\r\n";
    PtyPeer peer;
    peer.start([&](PtyPeer& p) { dump_script(p, dump); });
    const std::string file = dir.file("dump.bin");
    auto r = run({"-p", peer.path(), "-o", file});
    EXPECT_EQ(peer.finish(), "");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(read_file(file) == log);
}

struct BadDumpCase {
    const char* name;
    std::string dump;
    std::string error;
};

void PrintTo(const BadDumpCase& c, std::ostream* os) {
    *os << c.name;
}

class LogUtilBadDump : public LogUtilTest, public ::testing::WithParamInterface<BadDumpCase> {};

TEST_P(LogUtilBadDump, ADumpThatIsNotHexLeavesTheCreatedFileEmptyAndEndsWithStatusOne) {
    const BadDumpCase& c = GetParam();
    const std::string file = write_bytes("stale.bin", "an older log");
    PtyPeer peer;
    peer.start([&](PtyPeer& p) { dump_script(p, c.dump); });
    auto r = run({"-p", peer.path(), "-o", file});
    EXPECT_EQ(peer.finish(), "");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Using serial port " + peer.path() +
                         " 115200\nStart reading the log\nWriting log to " + file + "\n");
    EXPECT_EQ(r.err, "Failed to read the log: " + c.error + "\n");
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(read_file(file), "");
}

INSTANTIATE_TEST_SUITE_P(
    Dumps, LogUtilBadDump,
    ::testing::Values(BadDumpCase{"not_a_digit", "0011zz33445566778899aabbccddeeff\r\n",
                                  "Invalid hex text: 'zz' at offset 4"},
                      BadDumpCase{"odd_digits", "00112233445566778899aabbccddeef\r\n",
                                  "Invalid hex text: odd number of digits"},
                      BadDumpCase{"inner_space", "0011223344556677 8899aabbccddeeff\r\n",
                                  "Invalid hex text: ' 8' at offset 16"}),
    [](const auto& info) { return std::string(info.param.name); });

using LogUtilHotPlug = LogUtilTest;

TEST_F(LogUtilHotPlug, APortUnpluggedAndPluggedInAgainIsTakenOnceItIsBack) {
    PtyPeer peer;
    // Nothing follows "x", so the run ends with an empty log; this test is about which port is
    // taken.
    peer.start([](PtyPeer& p) { dump_script(p, ""); });
    const tandrel::device::PortInfo info{peer.path(), 0x0403, 0x6001, "1-1.2:1.0"};
    auto registration = std::make_unique<tandrel::device::VirtualPortRegistration>(ports_dir, info);
    const std::string prompt = "Please connect/reconnect the USB cable ";

    auto proc = start({});
    // The port is registered before the tool starts, so the first dot shows that a port present
    // from the beginning is not taken.
    ASSERT_TRUE(proc->wait_for_stdout(prompt + ".", OUTPUT_WAIT));
    registration->remove();
    // Two more passes: the port's absence has been seen.
    const auto dots = proc->out().size() - prompt.size();
    // One more dot could belong to a pass that had already looked at the ports before the removal;
    // the second comes from a later one. With 3 dots so far, this waits for 5.
    ASSERT_TRUE(proc->wait_for_stdout(prompt + std::string(dots + 2, '.'), OUTPUT_WAIT));
    // The same info as before, so nothing but the absence seen in between marks the port as newly
    // plugged in.
    registration = std::make_unique<tandrel::device::VirtualPortRegistration>(ports_dir, info);

    auto r = proc->wait(OUTPUT_WAIT);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // How many dots were printed depends on timing, so only the text after that line is compared.
    EXPECT_TRUE(r.out.ends_with("\n" + reading_output(peer.path(), "log.bin", ""))) << r.out;
    EXPECT_EQ(peer.finish(), "");
}

using LogUtilCapture = LogUtilTest;

TEST_F(LogUtilCapture, AModuleThatNeverEndsALineStillGetsTheResetPromptAndCtrlC) {
    // An application chattering without line feeds: no reply ever names the bootloader.
    std::atomic<bool> chatter{true};
    PtyPeer peer;
    peer.start([&](PtyPeer& p) {
        const std::string noise(64, 'a');
        while (chatter && !p.finishing()) {
            p.send(noise);
            std::this_thread::sleep_for(5ms);
        }
        p.drain();
    });
    auto proc = start({"-p", peer.path(), "-o", dir.file("log.bin")});
    // The final period is the first progress dot, so the tool has already started waiting for the
    // reset.
    ASSERT_TRUE(proc->wait_for_stdout("Please reset the device.", OUTPUT_WAIT)) << proc->out();
    chatter = false;
    proc->send_signal(SIGINT);
    auto r = proc->wait(OUTPUT_WAIT);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.exited);
    // Status 0, unlike the 130 of an interrupted dump: no log was being read yet.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(peer.finish(), "");
}

using LogUtilPurgeRepetition = LogUtilTest;

TEST_F(LogUtilPurgeRepetition, RepeatsThePurgeCommandUntilCtrlC) {
    PtyPeer peer;
    peer.start([](PtyPeer& p) {
        p.read_until('U', COMMAND_WAIT);
        p.send("Unknown command\r\n");  // already listening
        while (!p.finishing()) {
            auto byte = p.read_byte(100ms);
            // The unit and its log are read before the purge (an empty log: a blank line).
            if (byte == 'i') p.send("3a00f2c41b\r\n");
            if (byte == 'g') p.send("ZK7Q2M9D4X8B1N6V3C5T0W2H8\r\n");
            if (byte == 'x') p.send("\r\n");
            if (byte == '!') p.send("Busy\r\n");  // neither purged nor failed
        }
    });
    auto proc = start({"-x", "-p", peer.path()}, true);
    ASSERT_TRUE(proc->wait_for_stdout("Do you want to purge the log [y/n]? ", OUTPUT_WAIT));
    proc->write_stdin("y\n");
    ASSERT_TRUE(
        proc->wait_for_stdout("Using serial port " + peer.path() + " 115200\n", OUTPUT_WAIT));
    const auto deadline = std::chrono::steady_clock::now() + OUTPUT_WAIT;
    while (peer.count_received('!') < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(peer.count_received('!'), 3u);

    proc->send_signal(SIGINT);
    auto r = proc->wait(OUTPUT_WAIT);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "Do you want to purge the log [y/n]? Using serial port " + peer.path() + " 115200\n");
    EXPECT_EQ(peer.finish(), "");
}

}  // namespace
}  // namespace tandrel::test
