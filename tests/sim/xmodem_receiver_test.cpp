/*
 * Pushes bytes into an XmodemReceiver under a hand-moved clock and checks its answers, its status
 * and the data it keeps. The fixture owns the clock, the answer buffer and the receiver: tests
 * send whole blocks or bare control bytes, or let time pass, and get back just what was answered
 * during that call. No real time passes, so timeouts can be checked to the millisecond. Cancel
 * sequences run as a parameterised suite, and the last test switches the injected faults on one at
 * a time.
 */
#include "sim/xmodem_receiver.h"

#include <gtest/gtest.h>

#include "sim_test_util.h"

using namespace std::chrono_literals;
using namespace tandrel::sim;
using namespace tandrel::sim::testing;

namespace {

class Receiver {
  public:
    // The receiver may answer while it is being built, so the first bytes sit in out until the
    // first feed or wait clears them.
    explicit Receiver(XmodemFaults faults = {}) : rx(faults, t, out) {}
    // Feeds the bytes and returns what the receiver answered.
    std::vector<std::uint8_t> feed(std::span<const std::uint8_t> data) {
        out.clear();
        // Each byte carries the same time, so no timeout can fall inside one feed.
        for (auto b : data) rx.receive(b, t, out);
        return out;
    }
    std::vector<std::uint8_t> block(std::uint8_t number, std::span<const std::uint8_t> data) {
        return feed(make_block(number, data));
    }
    std::vector<std::uint8_t> wait(std::chrono::milliseconds d) {
        out.clear();
        // The receiver sees a single jump to the new time, not the moments in between.
        t += d;
        rx.advance(t, out);
        return out;
    }
    // t and out must stay declared above rx: members are initialised in this order and rx's
    // constructor uses both.
    TimePoint t = TimePoint{} + 1h;
    std::vector<std::uint8_t> out;
    XmodemReceiver rx;
};

const std::vector<std::uint8_t> ACKED{ACK};
const std::vector<std::uint8_t> NAKED{NAK};
const std::vector<std::uint8_t> NOTHING{};

TEST(SimXmodemReceiver, AsksForBlocksEverySecondUntilTheFirstArrives) {
    Receiver r;
    EXPECT_EQ(r.out, std::vector<std::uint8_t>{'C'});
    // 999 ms plus 1 ms makes exactly one second, so the request is due at the limit itself, not
    // after it.
    EXPECT_EQ(r.wait(999ms), NOTHING);
    EXPECT_EQ(r.wait(1ms), std::vector<std::uint8_t>{'C'});
    EXPECT_EQ(r.wait(1000ms), std::vector<std::uint8_t>{'C'});
    EXPECT_EQ(r.block(1, pattern(128)), ACKED);
    EXPECT_EQ(r.wait(1000ms), NOTHING);
}

TEST(SimXmodemReceiver, ReceivesPastBlock255WithWrappingNumbers) {
    Receiver r;
    // 38405 bytes make 300 full blocks and one of 5 bytes. The cast of i + 1 wraps: block 255 is
    // followed by number 0, then 1 again.
    auto image = pattern(300 * 128 + 5);
    for (std::size_t i = 0; i * 128 < image.size(); ++i) {
        std::span<const std::uint8_t> chunk(image.data() + i * 128,
                                            std::min<std::size_t>(128, image.size() - i * 128));
        ASSERT_EQ(r.block(static_cast<std::uint8_t>(i + 1), chunk), ACKED) << "block " << i + 1;
    }
    EXPECT_EQ(r.feed(std::vector<std::uint8_t>{EOT}), ACKED);
    ASSERT_EQ(r.rx.status(), XmodemReceiver::Status::COMPLETE);
    auto expected = image;
    expected.resize(301 * 128, 0xFF);  // the last block's padding is part of what was received
    EXPECT_EQ(r.rx.data(), expected);
    EXPECT_EQ(r.rx.blocks(), 301u);
}

TEST(SimXmodemReceiver, AcknowledgesAndDropsADuplicateBlock) {
    Receiver r;
    // make_block cuts its payload to 128 bytes, so block 2 carries the first half of b. Two kept
    // blocks give 256 bytes; a stored repeat would give 384.
    auto a = pattern(128), b = pattern(256);
    EXPECT_EQ(r.block(1, a), ACKED);
    EXPECT_EQ(r.block(1, a), ACKED);
    EXPECT_EQ(r.block(2, b), ACKED);
    EXPECT_EQ(r.feed(std::vector<std::uint8_t>{EOT}), ACKED);
    EXPECT_EQ(r.rx.data().size(), 256u);
    EXPECT_EQ(r.rx.duplicates(), 1u);
}

TEST(SimXmodemReceiver, NaksABadBlockAndTakesItsResend) {
    // Each way a block can arrive damaged.
    auto damaged_crc = make_block(1, pattern(128));
    // Three header bytes and 128 data bytes come first, so index 131 is the high byte of the CRC.
    damaged_crc[131] ^= 0x01;
    auto damaged_data = make_block(1, pattern(128));
    damaged_data[50] ^= 0x80;
    auto damaged_complement = make_block(1, pattern(128));
    // The right complement of 1 is 254. The CRC covers just the payload and still matches, so this
    // reaches the complement check alone.
    damaged_complement[2] = 0x00;
    for (const auto& bad : {damaged_crc, damaged_data, damaged_complement}) {
        Receiver r;
        EXPECT_EQ(r.feed(bad), NAKED);
        EXPECT_EQ(r.block(1, pattern(128)), ACKED);
        EXPECT_EQ(r.feed(std::vector<std::uint8_t>{EOT}), ACKED);
        EXPECT_EQ(r.rx.data(), pattern(128));
    }
}

TEST(SimXmodemReceiver, NaksAShortBlockOrNoiseOnceTheLineIsQuiet) {
    Receiver r;
    ASSERT_EQ(r.block(1, pattern(128)), ACKED);
    auto part = make_block(2, pattern(128));
    // 60 of 133 bytes leave the receiver in the middle of a block, where only the timeout can end
    // the wait.
    part.resize(60);
    EXPECT_EQ(r.feed(part), NOTHING);
    EXPECT_EQ(r.wait(XmodemReceiver::BLOCK_BYTE_TIMEOUT - 1ms), NOTHING);
    EXPECT_EQ(r.wait(1ms), NAKED);
    EXPECT_EQ(r.feed(bytes("noise")), NOTHING);
    EXPECT_EQ(r.wait(XmodemReceiver::BLOCK_BYTE_TIMEOUT), NAKED);
    EXPECT_EQ(r.block(2, pattern(128)), ACKED);
}

TEST(SimXmodemReceiver, CancelsOnABlockOutOfSequence) {
    Receiver r;
    ASSERT_EQ(r.block(1, pattern(128)), ACKED);
    // Block 3 is intact but is neither the expected 2 nor a repeat of 1. A resend could not fill
    // the gap, so the answer is a cancel instead of a NAK.
    EXPECT_EQ(r.block(3, pattern(128)), (std::vector<std::uint8_t>{CAN, CAN}));
    EXPECT_EQ(r.rx.status(), XmodemReceiver::Status::ABORTED);
}

struct CancelCase {
    const char* name;
    std::vector<std::uint8_t> after_first_block;
    XmodemReceiver::Status status;
};

// googletest calls this to print a parameter, so a failure shows the case name instead of raw
// bytes.
void PrintTo(const CancelCase& c, std::ostream* os) {
    *os << c.name;
}

class SimXmodemCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(SimXmodemCancel, TwoCansInARowOutsideABlockEndTheTransfer) {
    const CancelCase& c = GetParam();
    Receiver r;
    ASSERT_EQ(r.block(1, pattern(128)), ACKED);
    EXPECT_EQ(r.feed(c.after_first_block), NOTHING);
    EXPECT_EQ(r.rx.status(), c.status);
    // The answer to the wait is ignored: it only lets a half-received block or stray bytes time
    // out before block 2 starts.
    if (c.status == XmodemReceiver::Status::RECEIVING) {
        // Whatever came was not a cancel: the next block is still taken.
        r.wait(XmodemReceiver::BLOCK_BYTE_TIMEOUT);
        EXPECT_EQ(r.block(2, pattern(128)), ACKED);
    }
}

std::vector<std::uint8_t> cut_block(std::size_t keep) {
    auto b = make_block(2, pattern(128));
    b.resize(keep);
    return b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimXmodemCancel,
    ::testing::Values(
        CancelCase{"can_can", {CAN, CAN}, XmodemReceiver::Status::ABORTED},
        CancelCase{"noise_then_can_can", {'x', CAN, CAN}, XmodemReceiver::Status::ABORTED},
        CancelCase{"single_can", {CAN}, XmodemReceiver::Status::RECEIVING},
        CancelCase{"can_then_noise", {CAN, 'x', CAN}, XmodemReceiver::Status::RECEIVING},
        // Inside a block CAN is data.
        CancelCase{"can_inside_a_block",
                   [] {
                       // Five bytes are the header and two data bytes, so both CANs land in the
                       // payload.
                       auto b = cut_block(5);
                       b.push_back(CAN);
                       b.push_back(CAN);
                       return b;
                   }(),
                   XmodemReceiver::Status::RECEIVING}),
    [](const auto& info) { return info.param.name; });

TEST(SimXmodemReceiver, AnEmptyImageIsJustTheEnd) {
    Receiver r;
    EXPECT_EQ(r.feed(std::vector<std::uint8_t>{EOT}), ACKED);
    EXPECT_EQ(r.rx.status(), XmodemReceiver::Status::COMPLETE);
    EXPECT_TRUE(r.rx.data().empty());
}

TEST(SimXmodemReceiver, GivesUpAfterTenSecondsOfSilence) {
    Receiver r;
    ASSERT_EQ(r.block(1, pattern(128)), ACKED);
    // Silence is counted from the last byte of block 1, as the clock has not moved since.
    r.wait(XmodemReceiver::SILENCE_LIMIT - 1ms);
    EXPECT_EQ(r.rx.status(), XmodemReceiver::Status::RECEIVING);
    r.wait(1ms);
    EXPECT_EQ(r.rx.status(), XmodemReceiver::Status::ABORTED);
}

TEST(SimXmodemReceiver, Faults) {
    {
        Receiver r({.no_c = true});
        EXPECT_EQ(r.out, NOTHING);
        EXPECT_EQ(r.wait(3s), NOTHING);
    }
    {
        Receiver r({.nak_block = 2});
        auto image = pattern(256);
        std::span<const std::uint8_t> first(image.data(), 128), second(image.data() + 128, 128);
        EXPECT_EQ(r.block(1, first), ACKED);
        EXPECT_EQ(r.block(2, second), NAKED);
        EXPECT_EQ(r.block(2, second), ACKED);  // once only
        EXPECT_EQ(r.rx.data(), image);
        EXPECT_TRUE(r.rx.nak_block_used());
    }
    {
        Receiver r({.drop_ack = 1});
        // The block is kept although its ACK is withheld, so the resend must not be stored a
        // second time.
        EXPECT_EQ(r.block(1, pattern(128)), NOTHING);
        EXPECT_EQ(r.block(1, pattern(128)), ACKED);  // the sender's resend is a duplicate
        EXPECT_EQ(r.rx.data(), pattern(128));
        EXPECT_TRUE(r.rx.drop_ack_used());
    }
    {
        Receiver r({.nak_eot = true});
        EXPECT_EQ(r.block(1, pattern(128)), ACKED);
        // All data has arrived by now; refusing the EOT is what makes the transfer fail.
        EXPECT_EQ(r.feed(std::vector<std::uint8_t>{EOT}), NAKED);
        EXPECT_EQ(r.rx.status(), XmodemReceiver::Status::ABORTED);
    }
}

}  // namespace
