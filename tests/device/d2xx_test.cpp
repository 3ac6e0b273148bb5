// The kit reset through the D2XX loader, against a fake library that plays devices by index.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pty_peer.h"
#include "tests/support/process_runner.h"
#include "test_client.h"
#include "tools/device/d2xx.h"

using namespace std::chrono_literals;
using tandrel::device::load_d2xx_library;
using tandrel::test::Message;
using tandrel::test::PtyPeer;
using tandrel::test::TempDir;
using tandrel::test::TestClient;

namespace {

// A file that was never created gives an empty list, so a test can read the log even when no call
// was made.
std::vector<std::string> lines_of(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Points the loader at the fake library and the fake at this test's config and call log.
class FakeD2xx : public ::testing::Test {
  protected:
    // Call this before the client loads the library, since the fake finds its files through the
    // environment. The fake rereads its config only when the path changes, so a second call in the
    // same test would not replace the devices of a fake that is still loaded.
    void use(const std::string& config, const char* library = FAKE_D2XX_LIBRARY) {
        std::ofstream(dir / "devices.conf") << config;
        ::setenv("TANDREL_D2XX_LIBRARY", library, 1);
        ::setenv("TANDREL_FAKE_D2XX_CONFIG", (dir / "devices.conf").c_str(), 1);
        ::setenv("TANDREL_FAKE_D2XX_LOG", (dir / "calls.log").c_str(), 1);
    }
    // The variables belong to the whole process and would otherwise steer later tests to this
    // test's files.
    void TearDown() override {
        ::unsetenv("TANDREL_D2XX_LIBRARY");
        ::unsetenv("TANDREL_FAKE_D2XX_CONFIG");
        ::unsetenv("TANDREL_FAKE_D2XX_LOG");
    }
    std::vector<std::string> calls() { return lines_of(dir / "calls.log"); }
    // Wrapped in a lambda so that making the loader loads nothing yet; the environment is read
    // when the client calls it.
    static TestClient::D2xxLoader real_loader() {
        return [] { return load_d2xx_library(); };
    }

    TempDir dir;
};

// The log of a complete reset, closing included. These are the three masks, in the order that
// makes the fake write its trigger file; for index 2 the first line is "bitmode 2 0xf0 0x20".
std::vector<std::string> reset_calls(int index) {
    auto i = std::to_string(index);
    return {"bitmode " + i + " 0xf0 0x20", "bitmode " + i + " 0xf1 0x20",
            "bitmode " + i + " 0x00 0x20", "close " + i};
}

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<std::string> repeat(const std::string& line, int n) {
    return std::vector<std::string>(static_cast<std::size_t>(n), line);
}

const Message PROMPT{"Please reset the device", ""};
const Message RESETTING{"Resetting Zentrik device", ""};

// Here calls is the whole expected log and messages the whole expected list of connect messages,
// both compared in order.
struct ResetCase {
    const char* name;
    std::string config;
    std::vector<std::string> calls;
    std::vector<Message> messages;
};

// Without this GoogleTest would print the struct's raw bytes when it shows the parameter.
void PrintTo(const ResetCase& c, std::ostream* os) {
    *os << c.name;
}

class KitReset : public FakeD2xx, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(KitReset, ScansForTheKitAndDrivesItsResetPins) {
    const ResetCase& c = GetParam();
    use(c.config);
    TestClient t(tandrel::test::fast_timing(), real_loader());
    t.client.reset_device();
    // Comparing the full log also catches a device left open or an extra retry, not just a missing
    // reset.
    EXPECT_EQ(calls(), c.calls);
    EXPECT_EQ(t.recorder.connect, c.messages);
}

// With busy=3 the fake fails opens 0, 1 and 2 and lets the fourth through, while busy=100 outlasts
// the eight tries the client makes. Only index 0 is retried: a failed open at a higher index ends
// the scan, even with the kit at index 2 behind it. A device that does not match is closed before
// the next one is opened. On a pin error the resetting message is already out, so the prompt
// follows it, and the handle is still closed.
INSTANTIATE_TEST_SUITE_P(
    Cases, KitReset,
    ::testing::Values(
        ResetCase{"third_device_is_the_kit",
                  "0 desc=FT232R\n1 desc=Dual\n2 desc=K7\n",
                  concat({{"open 0 ok", "info 0", "close 0", "open 1 ok", "info 1", "close 1",
                           "open 2 ok", "info 2"},
                          reset_calls(2)}),
                  {RESETTING}},
        ResetCase{"device_0_busy_at_first",
                  "0 desc=K7 busy=3\n",
                  concat({repeat("open 0 fail", 3), {"open 0 ok", "info 0"}, reset_calls(0)}),
                  {RESETTING}},
        ResetCase{
            "device_0_busy_too_long", "0 desc=K7 busy=100\n", repeat("open 0 fail", 8), {PROMPT}},
        ResetCase{
            "no_kit",
            "0 desc=A\n1 desc=B\n",
            {"open 0 ok", "info 0", "close 0", "open 1 ok", "info 1", "close 1", "open 2 fail"},
            {PROMPT}},
        ResetCase{"description_is_exact",
                  "0 desc=K7X\n",
                  {"open 0 ok", "info 0", "close 0", "open 1 fail"},
                  {PROMPT}},
        ResetCase{"error_above_index_0",
                  "0 desc=A\n1 open_error\n2 desc=K7\n",
                  {"open 0 ok", "info 0", "close 0", "open 1 fail"},
                  {PROMPT}},
        ResetCase{"info_error_closes_the_device",
                  "0 desc=A\n1 desc=K7 info_error\n",
                  {"open 0 ok", "info 0", "close 0", "open 1 ok", "info 1", "close 1"},
                  {PROMPT}},
        ResetCase{"pin_error_is_a_failed_reset",
                  "0 desc=K7 bitmode_error\n",
                  {"open 0 ok", "info 0", "bitmode 0 0xf0 0x20", "close 0"},
                  {RESETTING, PROMPT}}),
    [](const auto& info) { return info.param.name; });

TEST_F(FakeD2xx, MissingOrIncompleteLibraryAsksForAManualReset) {
    // The first path does not exist. The second is a real library that loads but has none of the
    // D2XX functions, so finding a library is not enough.
    for (const char* library : {"/nonexistent/libftd2xx.so", "libc.so.6"}) {
        use("0 desc=K7\n", library);
        EXPECT_EQ(load_d2xx_library(), nullptr) << library;
        TestClient t(tandrel::test::fast_timing(), real_loader());
        t.client.reset_device();
        EXPECT_EQ(t.recorder.connect, std::vector<Message>{PROMPT}) << library;
    }
    // No log means the fake was not loaded in place of the library that was asked for.
    EXPECT_TRUE(calls().empty());
}

TEST_F(FakeD2xx, StopEndsTheWaitForABusyDevice) {
    use("0 desc=K7 busy=1000\n");
    auto timing = tandrel::test::fast_timing();
    // A long pause between tries makes it likely that the stop arrives during a wait, which is the
    // case under test.
    timing.d2xx_retry = 500ms;
    TestClient t(timing, real_loader());
    std::stop_source stop;
    t.client.set_stop_token(stop.get_token());
    // Watches the log instead of sleeping for a fixed time, so the stop comes only after two opens
    // have failed and the retrying is under way.
    std::thread stopper([&] {
        while (calls().size() < 2) std::this_thread::sleep_for(5ms);
        stop.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    // EXPECT rather than ASSERT: returning here would destroy a thread that has not been joined,
    // which ends the process.
    EXPECT_THROW(t.client.reset_device(), tandrel::device::CancelledError);
    // Eight opens with 500 ms between them would take at least 3.5 s, so finishing within 3 s
    // shows that the wait was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    stopper.join();
    EXPECT_LT(calls().size(), 8u);
}

// Phase two of the capture: the kit is the third FTDI device; its reset makes the module greet.
TEST_F(FakeD2xx, CaptureResetsTheKitAndCatchesTheGreeting) {
    // The file does not exist until the fake has seen the full pin sequence, so its presence tells
    // the peer that the reset happened. The config is split at blanks, so the path must not
    // contain any.
    const auto trigger = dir / "reset-trigger";
    use("0 desc=FT232R\n1 desc=Other\n2 desc=K7 trigger=" + trigger.string() + "\n");
    PtyPeer peer;
    TestClient t(tandrel::test::fast_timing(), real_loader());
    t.client.open_serial_port(peer.path(), 115200);
    peer.start([&](PtyPeer& p) {
        // Silent until the reset, then in the bootloader.
        while (!p.finishing()) {
            // The short timeout brings the loop back to check finishing() even when nothing
            // arrives.
            auto b = p.read_byte(20ms);
            // Both conditions matter: a U sent before the reset gets no answer, so the greeting
            // can only follow a reset and a later U.
            if (b == 'U' && std::filesystem::exists(trigger)) {
                p.send("Zentrik Bootloader 0.9.2\r\nAutobaud locked\r\n");
                break;
            }
        }
        p.drain();
    });
    t.client.capture_bootloader(peer.path(), 115200);
    EXPECT_EQ(peer.finish(), "");
    EXPECT_EQ(lines_of(trigger), std::vector<std::string>{"reset"});
    EXPECT_EQ(calls(), concat({{"open 0 ok", "info 0", "close 0", "open 1 ok", "info 1", "close 1",
                                "open 2 ok", "info 2"},
                               reset_calls(2)}));
    // front() and back() below are undefined on an empty list, so the test has to stop here.
    ASSERT_FALSE(t.recorder.connect.empty());
    EXPECT_EQ(t.recorder.connect.front(), RESETTING);
    EXPECT_EQ(t.recorder.connect.back(), (Message{"\n", std::nullopt}));
    // Only the first four bytes are compared, because how many are sent in all depends on timing.
    EXPECT_EQ(peer.received_text().substr(0, 4), "UUUU");
}

}  // namespace
