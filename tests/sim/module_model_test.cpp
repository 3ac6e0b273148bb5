/*
 * Drives the simulated bootloader module by hand: bytes go in, time moves only when a test says
 * so, and whatever the model has queued is compared as text. A small wrapper owns the clock and
 * the model, so timeouts of seconds cost no real waiting. A conversation starts with "U", which
 * locks the model, then goes on with commands that may answer at once, open a block transfer or
 * boot the application. Fault settings in the configuration are tried against the same helpers,
 * and finished images are collected from the model afterwards.
 */
#include "sim/module_model.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sim_test_util.h"

using namespace std::chrono_literals;
using namespace tandrel::sim;
using namespace tandrel::sim::testing;

namespace {

class Module {
  public:
    // The model is built from t, so t must stay declared before model: members are initialised in
    // declaration order, not in the order of the initialiser list.
    explicit Module(ModuleConfig config = {}) : model(std::move(config), t) {}
    // Sends bytes and returns everything the module answered.
    std::string send(std::string_view data) { return send(bytes(data)); }
    // The clock stands still during a send, so the result holds only what the model answers
    // without time passing. Taking the output also drains it, which lets the next call be compared
    // exactly.
    std::string send(const std::vector<std::uint8_t>& data) {
        model.receive(data, t);
        return text(model.take_output());
    }
    // Moves the clock in one jump and advances the model once, at the end. One wait of 250 ms is
    // therefore not the same as several short ones: the model sees a single late call.
    std::string wait(std::chrono::milliseconds d) {
        t += d;
        model.advance(t);
        return text(model.take_output());
    }
    std::string lock() { return send("U"); }
    TimePoint t = TimePoint{} + 1h;
    ModuleModel model;
};

const std::string UNKNOWN = ModuleModel::UNKNOWN_REPLY;

// The bytes before the lock include valid commands such as "i", "x" and "b", so the empty answer
// shows that none is run or kept for later. After the lock "U" has no special meaning and gets the
// unknown-command reply.
TEST(SimModuleModel, IgnoresEverythingUntilItLocksOntoU) {
    Module m;
    EXPECT_EQ(m.send("igx!b a4000"), "");
    std::string greeting = m.lock();
    ASSERT_NE(greeting.find("\r\n"), std::string::npos);
    EXPECT_NE(greeting.substr(0, greeting.find("\r\n")).find("Bootloader"), std::string::npos);
    EXPECT_EQ(m.send("U"), UNKNOWN);
    EXPECT_EQ(m.send("U"), UNKNOWN);
}

// One exchange on a freshly locked module. The reply is the exact text expected with echo off; the
// test derives the echoed form from it.
struct CommandCase {
    const char* name;
    ModuleConfig config;
    std::string command;
    std::string reply;
};

// Test names show the case name rather than the bytes of the case.
void PrintTo(const CommandCase& c, std::ostream* os) {
    *os << c.name;
}

class SimCommandTable : public ::testing::TestWithParam<CommandCase> {};

// Runs each case on two separate modules, since commands change state: a purge empties the log and
// a forced failure is used up. With echo on, the command and a line end come before the same
// reply.
TEST_P(SimCommandTable, AnswersTheCommand) {
    const auto& c = GetParam();
    Module m(c.config);
    m.lock();
    EXPECT_EQ(m.send(c.command), c.reply);
    ModuleConfig echoing = c.config;
    echoing.echo = true;
    Module e(echoing);
    e.lock();
    EXPECT_EQ(e.send(c.command), c.command + "\r\n" + c.reply);
}

// Starts from the default configuration and lets the lambda change only what a case is about, so
// everything else keeps its default.
ModuleConfig with(auto change) {
    ModuleConfig c;
    change(c);
    return c;
}

// Replies are compared whole, so an empty log must give no text at all, not even a line end.
// "a40001" shows that an address command followed directly by another character is refused. The
// case names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Commands, SimCommandTable,
    ::testing::Values(
        CommandCase{"id", with([](auto& c) { c.id = "0123456789"; }), "i", "0123456789\r\n"},
        CommandCase{"regcode", with([](auto& c) { c.regcode = "ABCDEFGHIJKLMNOPQRSTUVW_9"; }), "g",
                    "ABCDEFGHIJKLMNOPQRSTUVW_9\r\n"},
        CommandCase{"version", with([](auto& c) { c.version = "1.2.3"; }), "V", "1.2.3\r\n"},
        CommandCase{"old_bootloader_version", with([](auto& c) { c.old_bootloader = true; }), "V",
                    UNKNOWN},
        CommandCase{"dump", with([](auto& c) { c.log = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5}; }),
                    "x", "DEADBEEF0102030405\r\n"},
        CommandCase{"dump_empty_log", {}, "x", ""},
        CommandCase{"purge", {}, "!", ModuleModel::PURGED_REPLY},
        CommandCase{"purge_fails", with([](auto& c) { c.purge_fail = true; }), "!",
                    ModuleModel::PURGE_FAIL_REPLY},
        CommandCase{"unknown", {}, "z", UNKNOWN},
        CommandCase{"image", {}, "s", std::string(ModuleModel::READY_REPLY) + "C"},
        CommandCase{"image_address", {}, "a40001", UNKNOWN},
        CommandCase{"raw_image", with([](auto& c) { c.accept = {"W1"}; }), "W1",
                    std::string(ModuleModel::READY_REPLY) + "C"},
        CommandCase{"image_refused", with([](auto& c) { c.fail_image_commands = 1; }), "o",
                    ModuleModel::FAIL_REPLY},
        CommandCase{"silent_never_sends_c", with([](auto& c) { c.no_c = true; }), "S",
                    ModuleModel::READY_REPLY}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimModuleModel, TheAddressCommandIsTakenAfterAQuietPause) {
    Module m;
    m.lock();
    // No answer yet, because a further character could still turn this into an unknown command, as
    // "a40001" does. Only the quiet period settles it.
    EXPECT_EQ(m.send("a4000"), "");
    EXPECT_EQ(m.wait(CommandParser::INTER_BYTE_TIMEOUT),
              std::string(ModuleModel::READY_REPLY) + "C");
    EXPECT_EQ(m.model.state(), ModuleModel::State::TRANSFER);

    // Another address is unknown unless it was accepted as a raw command.
    Module other;
    other.lock();
    // The whole address gets one unknown reply, and the "i" behind it is then run as its own
    // command, answering with the default id.
    EXPECT_EQ(other.send("a8000i"), UNKNOWN + "3a00f2c41b\r\n");
    Module accepted(with([](auto& c) { c.accept = {"a8000"}; }));
    accepted.lock();
    accepted.send("a8000");
    EXPECT_EQ(accepted.wait(CommandParser::INTER_BYTE_TIMEOUT),
              std::string(ModuleModel::READY_REPLY) + "C");
}

// Tries every log length from 0 to 100 bytes, so short last lines are covered. A one-byte log
// gives only 2 hex digits; with the 2 line-end characters, 13 more are needed to reach the 17 that
// the reader keeps.
TEST(SimModuleModel, DumpLinesCarryTheWholeLogWhateverItsLength) {
    // A reader keeps lines longer than 16 bytes (line end included) and strips blanks.
    for (std::size_t n = 0; n <= 100; ++n) {
        auto log = pattern(n);
        std::string dump = log_dump_text(log);
        std::string hex;
        std::size_t pos = 0;
        while (pos < dump.size()) {
            std::size_t end = dump.find("\r\n", pos);
            ASSERT_NE(end, std::string::npos);
            // The two extra characters keep the line end in the line, because the length limit
            // counts it.
            std::string line = dump.substr(pos, end + 2 - pos);
            ASSERT_GT(line.size(), 16u) << "log of " << n << " bytes";
            auto last = line.find_last_not_of(" \r\n");
            // For a line of nothing but blanks, last is npos and last + 1 wraps to 0, so nothing
            // is added.
            hex += line.substr(0, last + 1);
            pos = end + 2;
        }
        std::string expected;
        for (auto b : log) expected += fmt::format("{:02X}", b);
        EXPECT_EQ(hex, expected) << "log of " << n << " bytes";
    }
}

TEST(SimModuleModel, PurgeEmptiesTheLogInMemory) {
    Module m(with([](auto& c) { c.log = pattern(64); }));
    m.lock();
    // Shows that the log had content, so the empty dump below is due to the purge.
    EXPECT_NE(m.send("x"), "");
    m.send("!");
    EXPECT_EQ(m.send("x"), "");
}

TEST(SimModuleModel, BootStartsTheApplicationWhichIgnoresCommands) {
    Module m(with([](auto& c) {
        c.app_text = "tick {n}";
        c.app_interval = 100ms;
    }));
    m.lock();
    EXPECT_EQ(m.send("b"), "tick 1\r\n");
    EXPECT_EQ(m.model.state(), ModuleModel::State::APPLICATION);
    EXPECT_EQ(m.send("Uix"), "");
    EXPECT_EQ(m.wait(99ms), "");
    EXPECT_EQ(m.wait(1ms), "tick 2\r\n");
    EXPECT_EQ(m.wait(250ms), "tick 3\r\n");  // a stall skips lines rather than bursting
    // Lines stay on the original 100 ms grid. Counted from the boot, the stall ended at 350 ms
    // with one line, and the next is due at 400 ms, not 100 ms after the late one. The number
    // counts lines sent, not intervals passed.
    EXPECT_EQ(m.wait(50ms), "tick 4\r\n");
}

// The application faults: what the line carries after "b", over time.
TEST(SimModuleModel, ABootedApplicationCanStartLateOrNever) {
    {
        // The state changes as soon as "b" is taken, although the first line is still 300 ms away.
        // The interval runs from that first line, so the second comes at 400 ms.
        Module m(with([](auto& c) {
            c.app_text = "tick {n}";
            c.app_interval = 100ms;
            c.app_start_delay = 300ms;
        }));
        m.lock();
        EXPECT_EQ(m.send("b"), "");
        EXPECT_EQ(m.model.state(), ModuleModel::State::APPLICATION);
        EXPECT_EQ(m.wait(299ms), "");
        EXPECT_EQ(m.wait(1ms), "tick 1\r\n");
        EXPECT_EQ(m.wait(100ms), "tick 2\r\n");
    }
    {
        Module m(with([](auto& c) {
            c.app_interval = 10ms;
            c.app_never_starts = true;
        }));
        m.lock();
        EXPECT_EQ(m.send("b"), "");
        EXPECT_EQ(m.model.state(), ModuleModel::State::APPLICATION);
        // With nothing scheduled there is no deadline, so the silence is not just a long delay.
        EXPECT_EQ(m.model.next_deadline(), std::nullopt);
        EXPECT_EQ(m.wait(10s), "");
        // A reset still brings the bootloader back.
        m.model.reset(m.t);
        EXPECT_NE(m.lock().find("Bootloader"), std::string::npos);
    }
}

// The unanswered "i" shows that a lock is needed after the reset. The second reset hits a locked
// module: had it kept the lock, "U" would get the unknown reply instead of the greeting.
TEST(SimModuleModel, AResetReturnsToTheBootloaderAndForgetsTheLock) {
    Module m(with([](auto& c) { c.start = StartState::APPLICATION; }));
    EXPECT_EQ(m.model.state(), ModuleModel::State::APPLICATION);
    m.model.reset(m.t);
    EXPECT_EQ(m.send("i"), "");
    EXPECT_NE(m.lock().find("Bootloader"), std::string::npos);
    m.model.reset(m.t);
    EXPECT_NE(m.lock().find("Bootloader"), std::string::npos);
}

TEST(SimModuleModel, AResetAbandonsATransfer) {
    Module m;
    m.lock();
    m.send("s");
    // One good block is already in when the reset comes, so the empty image list proves that
    // partial data is dropped.
    m.send(make_block(1, pattern(128)));
    m.model.reset(m.t);
    m.send("U");
    EXPECT_TRUE(m.model.take_images().empty());
    EXPECT_EQ(m.model.state(), ModuleModel::State::COMMANDS);
}

TEST(SimModuleModel, StoresEachTransferWithItsCommand) {
    Module m(with([](auto& c) { c.accept = {"W1"}; }));
    m.lock();
    m.send("o");
    EXPECT_EQ(m.send(make_block(1, pattern(100))), "\x06");
    EXPECT_EQ(m.send(std::vector<std::uint8_t>{EOT}), "\x06");
    // Back at the command prompt at once.
    EXPECT_EQ(m.send("W1"), std::string(ModuleModel::READY_REPLY) + "C");
    // An end of transmission without any block is still a complete transfer and stores an empty
    // image.
    EXPECT_EQ(m.send(std::vector<std::uint8_t>{EOT}), "\x06");
    auto images = m.model.take_images();
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].command, "o");
    auto padded = pattern(100);
    // Blocks carry 128 bytes and no real length, so the 28 filler bytes after the 100 of data are
    // stored as part of the image.
    padded.resize(128, 0xFF);
    EXPECT_EQ(images[0].data, padded);
    EXPECT_EQ(images[1].command, "W1");
    EXPECT_TRUE(images[1].data.empty());
}

TEST(SimModuleModel, AnAbandonedTransferStoresNothingAndReturnsToCommands) {
    Module m;
    m.lock();
    m.send("s");
    std::string cs;
    // The first "C" came with the answer to "s" and is not collected here. Seconds 1 to 9 bring
    // one each, and the tenth ends the transfer instead, hence nine.
    for (int i = 0; i < 10; ++i) cs += m.wait(1s);
    EXPECT_EQ(cs, "CCCCCCCCC");  // one per second, until ten seconds without data
    EXPECT_EQ(m.model.state(), ModuleModel::State::COMMANDS);
    EXPECT_TRUE(m.model.take_images().empty());
    EXPECT_EQ(m.send("i"), "3a00f2c41b\r\n");
}

TEST(SimModuleModel, ACancelledTransferStoresNothingAndTheRetryIsTaken) {
    Module m;
    m.lock();
    m.send("s");
    EXPECT_EQ(m.send(make_block(1, pattern(128))), "\x06");
    m.send(std::vector<std::uint8_t>{CAN, CAN});
    EXPECT_EQ(m.model.state(), ModuleModel::State::COMMANDS);
    // The command sent again starts a fresh transfer from block 1.
    EXPECT_EQ(m.wait(1s), "");
    EXPECT_EQ(m.send("s"), std::string(ModuleModel::READY_REPLY) + "C");
    EXPECT_EQ(m.send(make_block(1, pattern(100))), "\x06");
    EXPECT_EQ(m.send(std::vector<std::uint8_t>{EOT}), "\x06");
    auto images = m.model.take_images();
    ASSERT_EQ(images.size(), 1u);
    auto padded = pattern(100);
    padded.resize(128, 0xFF);
    // Only the second attempt's 128 bytes are present; the block acknowledged before the cancel
    // has left nothing behind.
    EXPECT_EQ(images[0].data, padded);
}

TEST(SimModuleModel, FailsTheNextNImageCommandsThenAcceptsThem) {
    Module m(with([](auto& c) { c.fail_image_commands = 2; }));
    m.lock();
    EXPECT_EQ(m.send("s"), ModuleModel::FAIL_REPLY);
    EXPECT_EQ(m.send("s"), ModuleModel::FAIL_REPLY);
    EXPECT_EQ(m.send("s"), std::string(ModuleModel::READY_REPLY) + "C");
}

// Only a lone ACK or NAK byte counts as such. Any longer answer, even one containing an ACK,
// becomes "?".
std::string answer_code(const std::string& answer) {
    return answer.empty() ? "-" : answer == "\x06" ? "A" : answer == "\x15" ? "N" : "?";
}

// Sends a whole image as a patient sender does (a block again after a NAK or no answer, up to
// three times) and returns every answer: A (ACK), N (NAK), - (nothing), ? (anything else).
std::string transfer(Module& m, std::size_t blocks) {
    m.send("s");
    std::string answers;
    for (std::size_t i = 1; i <= blocks; ++i) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::string code =
                answer_code(m.send(make_block(static_cast<std::uint8_t>(i), pattern(128))));
            answers += code;
            // NAK and silence lead to another attempt; an unexpected answer does not. After three
            // failed attempts the loop still goes on to the next block, so the string shows the
            // whole run.
            if (code == "A" || code == "?") break;
        }
    }
    answers += answer_code(m.send(std::vector<std::uint8_t>{EOT}));
    return answers;
}

TEST(SimModuleModel, BlockFaultsHappenOncePerRun) {
    Module nak(with([](auto& c) { c.nak_block = 2; }));
    nak.lock();
    // Block 1 is taken, block 2 is refused and then taken, block 3 is taken, and the last letter
    // answers the end of transmission. The second run on the same module is clean because the
    // fault is used up.
    EXPECT_EQ(transfer(nak, 3), "ANAAA");
    EXPECT_EQ(transfer(nak, 3), "AAAA");

    Module drop(with([](auto& c) { c.drop_ack = 3; }));
    drop.lock();
    EXPECT_EQ(transfer(drop, 3), "AA-AA");  // the resend is a duplicate, acknowledged
    // Three blocks, not four: the resent block 3 is acknowledged but not stored twice.
    EXPECT_EQ(drop.model.take_images()[0].data.size(), 3u * 128);
    EXPECT_EQ(transfer(drop, 3), "AAAA");
}

// Unlike the block faults, this one returns on every transfer. The module goes back to commands
// after the refusal rather than waiting for a second end of transmission.
TEST(SimModuleModel, NakEotDropsEveryImage) {
    Module m(with([](auto& c) { c.nak_eot = true; }));
    m.lock();
    EXPECT_EQ(transfer(m, 2), "AAN");
    EXPECT_EQ(transfer(m, 2), "AAN");
    EXPECT_TRUE(m.model.take_images().empty());
    EXPECT_EQ(m.model.state(), ModuleModel::State::COMMANDS);
}

TEST(SimModuleModel, CorruptionIsSeededAndOnlyHitsTransfers) {
    auto run = [](std::uint64_t seed) {
        Module m(with([&](auto& c) {
            // 60 blocks of 133 bytes are 7980 bytes, so about 16 are expected to be hit. That is
            // enough to spoil some blocks while leaving others whole.
            c.corrupt_rate = 0.002;
            c.seed = seed;
        }));
        EXPECT_NE(m.lock().find("Bootloader"), std::string::npos);
        EXPECT_EQ(m.send("i"), "3a00f2c41b\r\n");
        std::string answers = transfer(m, 60);
        m.wait(XmodemReceiver::BLOCK_BYTE_TIMEOUT);  // noise from a hit block header
        return answers;
    };
    std::string a = run(7);
    EXPECT_EQ(a, run(7));
    EXPECT_NE(a.find('N'), std::string::npos) << a;  // 60 * 133 bytes at 0.2 %: some blocks hit
    EXPECT_NE(a.find('A'), std::string::npos) << a;

    // Every transferred byte is hit, yet the lock and "s" still work, as they lie outside the
    // transfer. The NAK is read only after the quiet period.
    Module all(with([](auto& c) { c.corrupt_rate = 1.0; }));
    all.lock();
    all.send("s");
    all.send(make_block(1, pattern(128)));
    EXPECT_EQ(all.wait(XmodemReceiver::BLOCK_BYTE_TIMEOUT), "\x15");
}

// The "U" bytes do not even lock the module, so the state stays where it started.
TEST(SimModuleModel, SilentBootloaderNeverAnswers) {
    Module m(with([](auto& c) { c.silent = true; }));
    EXPECT_EQ(m.send("UUUigb"), "");
    EXPECT_EQ(m.wait(5s), "");
    EXPECT_EQ(m.model.state(), ModuleModel::State::WAITING_FOR_AUTOBAUD);
}

TEST(SimModuleModel, UnplugsOnTheNthByteWithoutAnsweringIt) {
    Module m(with([](auto& c) { c.unplug_after = 3; }));
    EXPECT_NE(m.send("U").find("Bootloader"), std::string::npos);
    EXPECT_EQ(m.send("i"), "3a00f2c41b\r\n");
    // "U" and "i" were bytes one and two, so "g" is the third and unplugs the module unanswered.
    // The "V" in the same send is neither answered nor counted, which is why the total stays at 3.
    EXPECT_EQ(m.send("gV"), "");
    EXPECT_EQ(m.model.state(), ModuleModel::State::UNPLUGGED);
    EXPECT_EQ(m.model.bytes_received(), 3u);
    EXPECT_EQ(m.send("U"), "");
}

}  // namespace
