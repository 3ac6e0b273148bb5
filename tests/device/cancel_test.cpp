// Every wait of the client ends promptly with CancelledError once its stop flag is set.
#include <sstream>

#include <gtest/gtest.h>

#include "pty_peer.h"
#include "test_client.h"
#include "xmodem_receiver.h"

using namespace std::chrono_literals;
using tandrel::device::CancelledError;
using tandrel::device::ZentrikModuleUpdate;
using tandrel::test::PtyPeer;
using tandrel::test::TestClient;

namespace {

// Real waits (0.5 s reads, 0.5 s pauses, 1 s between image attempts): the stop must cut them.
tandrel::device::ModuleUpdateTiming real_timing() {
    return {};
}

// One scripted conversation in two halves that run at the same time: `wait` blocks in the test
// body while `peer` plays the device and picks the moment of the stop.
struct CancelCase {
    // Also becomes part of the test's name, where GoogleTest accepts letters, digits and
    // underscores, so a space here would break the registration. Names must be unique too.
    const char* name;
    // The peer's part; it calls `stop()` at the moment the client is inside the wait.
    std::function<void(PtyPeer&, const std::function<void()>& stop)> peer;
    // Must leave by CancelledError, since a normal return fails the test. The path is for calls
    // that take a port; the others use the one the test has opened.
    std::function<void(ZentrikModuleUpdate&, const std::string& port)> wait;
    bool close_port_too = false;  // the caller also closes the port, as a disconnect does
};

// GoogleTest finds this by argument lookup; without it a failure would print the raw bytes of the
// struct.
void PrintTo(const CancelCase& c, std::ostream* os) {
    *os << c.name;
}

class Cancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(Cancel, EndsTheWaitWithinHalfASecondOrSo) {
    const CancelCase& c = GetParam();
    PtyPeer peer;
    TestClient t(real_timing());
    std::stop_source source;
    t.client.set_stop_token(source.get_token());
    t.client.open_serial_port(peer.path(), 115200);
    // Zero means that `stop` has not run. Atomic because the peer's side writes it while the test
    // body reads it.
    std::atomic<std::int64_t> stopped_at{0};
    // The time is taken before the request, so the measured span covers the client's whole
    // reaction. The flag goes up before the port closes, so a read that fails from the close can
    // already see the stop.
    auto stop = [&] {
        stopped_at = std::chrono::steady_clock::now().time_since_epoch().count();
        source.request_stop();
        if (c.close_port_too) t.client.serial_port()->close();
    };
    peer.start([&](PtyPeer& p) {
        c.peer(p, stop);
        p.drain();
    });
    try {
        c.wait(t.client, peer.path());
        ADD_FAILURE() << "the wait ended without the stop";
    } catch (const CancelledError&) {
    }
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    ASSERT_NE(stopped_at.load(), 0);
    EXPECT_LT(std::chrono::nanoseconds(now - stopped_at.load()), 900ms);
    EXPECT_EQ(peer.finish(), "");
}

// `n` sets how deep into the capture the stop falls: 1 stops at the first "U", 5 waits for four
// more.
void stop_after_u(PtyPeer& p, const std::function<void()>& stop, int n) {
    for (int i = 0; i < n; ++i) p.expect("U", 30s);
    stop();
}

INSTANTIATE_TEST_SUITE_P(
    Waits, Cancel,
    ::testing::Values(
        CancelCase{"capture_phase_one", [](PtyPeer& p, auto& stop) { stop_after_u(p, stop, 1); },
                   [](ZentrikModuleUpdate& c, const std::string& port) {
                       c.capture_bootloader(port, 115200);
                   }},
        CancelCase{"capture_phase_two", [](PtyPeer& p, auto& stop) { stop_after_u(p, stop, 5); },
                   [](ZentrikModuleUpdate& c, const std::string& port) {
                       c.capture_bootloader(port, 115200);
                   }},
        CancelCase{"relay_of_a_silent_module",
                   [](PtyPeer& p, auto& stop) {
                       // The byte shows that jump_to_app() has begun. Nothing is sent back, so the
                       // relay that follows has no output to end on.
                       p.expect("b");
                       stop();
                   },
                   [](ZentrikModuleUpdate& c, const std::string&) {
                       c.jump_to_app();
                       c.dump_debug_output();
                   }},
        CancelCase{"relay_closed_by_a_disconnect",
                   [](PtyPeer& p, auto& stop) {
                       p.expect("b");
                       p.send("hello\r\n");
                       stop();
                   },
                   [](ZentrikModuleUpdate& c, const std::string&) {
                       // With a 60 s timeout the read can't simply run out within the 900 ms
                       // limit, so the stop or the closed port has to break it. Set before the
                       // jump, as the stop may follow the "b" at once.
                       c.serial_port()->set_read_timeout(60s);
                       c.jump_to_app();
                       c.dump_debug_output();
                   },
                   true},
        CancelCase{"waiting_for_c",
                   [](PtyPeer& p, auto& stop) {
                       p.expect("s");
                       p.send("Ready\r\n");
                       std::this_thread::sleep_for(2500ms);  // past the reply lines, into the wait
                       stop();
                   },
                   [](ZentrikModuleUpdate& c, const std::string&) {
                       c.update_image("s", "app.bin",
                                      std::make_shared<std::istringstream>(std::string(1000, 'a')));
                   }},
        CancelCase{"between_blocks",
                   [](PtyPeer& p, auto& stop) {
                       p.expect("s");
                       p.send("Ready\r\n");
                       tandrel::test::ReceiverScript s;
                       // With 100 blocks to send, a stop at the third leaves most of the image
                       // unsent, so an EOT would falsely report a complete transfer.
                       s.on_block = [&](int n) {
                           if (n == 3) stop();
                       };
                       auto log = tandrel::test::receive_xmodem(p, s);
                       if (log.eots != 0) throw std::runtime_error("EOT sent after a stop");
                       // The receiver is told, so it drops the partial image and can take the
                       // next command at once.
                       if (!log.cancelled) throw std::runtime_error("no CAN CAN after a stop");
                   },
                   [](ZentrikModuleUpdate& c, const std::string&) {
                       c.update_image(
                           "s", "app.bin",
                           std::make_shared<std::istringstream>(std::string(100 * 128, 'a')));
                   }},
        CancelCase{"between_image_attempts",
                   [](PtyPeer& p, auto& stop) {
                       p.expect("s");
                       p.send("Busy\r\n");
                       // Four line reads take 1.5 s; the 1 s pause before the next attempt follows.
                       std::this_thread::sleep_for(1800ms);
                       // At 1.8 s the stop falls 0.3 s into the pause, which runs from 1.5 s to
                       // 2.5 s.
                       stop();
                   },
                   [](ZentrikModuleUpdate& c, const std::string&) {
                       c.update_image("s", "app.bin",
                                      std::make_shared<std::istringstream>(std::string(10, 'a')));
                   }}),
    [](const auto& info) { return info.param.name; });

// No peer is needed, as the path doesn't exist and the client just keeps looking. The stop comes
// at 700 ms, so the 1700 ms limit gives it one second to react.
TEST(CancelWait, WaitingForAMissingPort) {
    TestClient t(real_timing());
    std::stop_source source;
    t.client.set_stop_token(source.get_token());
    std::thread stopper([&] {
        std::this_thread::sleep_for(700ms);
        source.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(t.client.wait_for_serial_port("/dev/tandrel-never-there", 115200), CancelledError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1700ms);
    stopper.join();
}

}  // namespace
