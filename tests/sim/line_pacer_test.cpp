/*
 * Checks how a baud rate is turned into bytes due by a given time. start() sets the time base,
 * due() and due_at() convert between time and bytes, and consume() moves the base past bytes
 * already handled.
 */
#include "sim/line_pacer.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using tandrel::sim::LinePacer;
using tandrel::sim::TimePoint;

namespace {

TEST(SimLinePacer, TenBitsPerByte) {
    LinePacer pacer(115200);
    TimePoint t0 = TimePoint{} + 1h;
    pacer.start(t0);
    EXPECT_EQ(pacer.due(t0), 0u);
    EXPECT_EQ(pacer.due(t0 + 1s), 11520u);
    EXPECT_EQ(pacer.due_at(11520), t0 + 1s);
    // 11520 bytes per second are 11.52 per millisecond, cut to 11.
    EXPECT_EQ(pacer.bytes_per_ms(), 11u);
}

TEST(SimLinePacer, ByteByByteDoesNotDrift) {
    LinePacer pacer(115200);
    TimePoint t0 = TimePoint{} + 1h;
    pacer.start(t0);
    // One byte takes 86805.56 ns; rounding each up to 86806 would add about 0.44 ms over the loop.
    for (int i = 0; i < 1'000'000; ++i) {
        ASSERT_EQ(pacer.due(pacer.due_at(1)), 1u);
        pacer.consume(1);
    }
    // 1e6 bytes * 10 bits / 115200 bit/s, to the nanosecond.
    EXPECT_EQ(pacer.due_at(0), t0 + std::chrono::nanoseconds(86'805'555'556));
}

TEST(SimLinePacer, AnIdleLineStartsAfreshAndABusyOneQueues) {
    LinePacer pacer(9600);
    TimePoint t0 = TimePoint{} + 1h;
    pacer.start(t0);
    // At 960 bytes per second, 10 ms hold 9.6 bytes, and only whole ones are due.
    pacer.consume(pacer.due(t0 + 10ms));  // 9 bytes
    TimePoint busy_until = pacer.due_at(0);
    pacer.start(busy_until - 1us);  // still sending: the next bytes follow on
    EXPECT_EQ(pacer.due_at(1), busy_until + std::chrono::nanoseconds(1'041'667));
    pacer.stop();
    pacer.start(t0 + 1s);  // idle since: starts now
    EXPECT_EQ(pacer.due_at(1), t0 + 1s + std::chrono::nanoseconds(1'041'667));
}

TEST(SimLinePacer, UnpacedEverythingIsDue) {
    LinePacer pacer;
    EXPECT_FALSE(pacer.paced());
    EXPECT_EQ(pacer.due(TimePoint{}), UINT64_MAX);
}

}  // namespace
