/*
 * Drives the receiver with hand-built frames and checks three results: the payload it returns, the
 * reply it leaves in the sender, and what it logs. Receiver and sender work as a pair: ACKs, NAKs
 * and resync packets go out through the sender, and incoming control packets change the sender's
 * state. Tests therefore take the pending reply between feeds when they need to tell one reply
 * from the next. Unless a test starts elsewhere, numbered packets begin at 1, and sequence number
 * 0 marks control packets.
 */
#include <gtest/gtest.h>

#include <QCborMap>

#include "test_support.h"
#include "velqa/cbor_codec.h"
#include "velqa/errors.h"
#include "velqa/receiver.h"

namespace {

using namespace velqa;
using namespace velqa_test;

// Members are built in declaration order, and the receiver is constructed with the sender and both
// with the log's logger, so log, sender, receiver must stay in this order.
class VelqaReceiver : public ::testing::Test {
  protected:
    LogCapture log;
    Sender sender{log.logger()};
    Receiver receiver{sender, log.logger()};

    std::optional<Received> feed(const Bytes& bytes) { return receiver.receive_data(bytes); }
    // The reply the receiver prepared, if any.
    std::optional<velqa_c::Packet> reply() { return next_packet(sender); }
    static Bytes ack(int seq) { return {ACK_TAG, static_cast<std::uint8_t>(seq)}; }
    static Bytes nak(int seq) { return {NAK_TAG, static_cast<std::uint8_t>(seq)}; }
};

// The length 4 counts the tag byte, but the delivered PayloadBinary holds just the three bytes
// after it.
TEST_F(VelqaReceiver, SinglePacketPayloadIsDeliveredAndAcknowledged) {
    const auto r = feed(frame(1, 4, {BINARY_TAG, 1, 2, 3}));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Received(PayloadBinary{{1, 2, 3}}));
    EXPECT_EQ(reply()->payload, ack(1));
    EXPECT_EQ(receiver.expected_seq_num(), 2);
}

TEST_F(VelqaReceiver, FrameSplitAcrossCallsIsHandledWhenItsDelimiterArrives) {
    const Bytes f = frame(1, 3, {0x77, 1, 2});
    // The last split leaves only the delimiter for the second call, which shows that a frame
    // complete but for its delimiter is still held back.
    for (std::size_t split = 1; split < f.size(); ++split) {
        // A fresh pair for each split is needed because seq_num 1 would be a duplicate for a
        // receiver that had already accepted it.
        Sender s;
        Receiver r(s);
        EXPECT_FALSE(r.receive_data(std::span(f).first(split))) << split;
        const auto out = r.receive_data(std::span(f).subspan(split));
        ASSERT_TRUE(out) << split;
        EXPECT_EQ(*out, Received(PayloadRawData{{0x77, 1, 2}}));
    }
}

TEST_F(VelqaReceiver, SecondFrameOfOneCallWaitsForTheNextCall) {
    // The extra zeros are empty frames, which must be skipped without using up the call's single
    // result.
    const Bytes both =
        concat({Bytes{0, 0}, frame(1, 1, {0x10}), Bytes{0, 0, 0}, frame(2, 1, {0x20})});
    EXPECT_EQ(*feed(both), Received(PayloadRawData{{0x10}}));
    EXPECT_GT(receiver.buffered_bytes(), 0u);
    // An empty feed adds no bytes; it only lets the receiver go on with what is already buffered.
    EXPECT_EQ(*feed({}), Received(PayloadRawData{{0x20}}));
    EXPECT_FALSE(feed({}));
    EXPECT_EQ(receiver.buffered_bytes(), 0u);
}

TEST_F(VelqaReceiver, LongPayloadIsReturnedOnceOnItsLastPacket) {
    Bytes payload(600);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
    payload[0] = BINARY_TAG;
    // 251 marks the first fragment and 252 a following one, each with 250 bytes. A plain length
    // ends the payload, here 250 + 250 + 100 = 600.
    const std::vector<std::pair<std::uint8_t, std::size_t>> parts = {
        {251, 250}, {252, 250}, {100, 100}};
    std::size_t offset = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto [length, count] = parts[i];
        const Bytes piece(payload.begin() + static_cast<std::ptrdiff_t>(offset),
                          payload.begin() + static_cast<std::ptrdiff_t>(offset + count));
        offset += count;
        const auto r = feed(frame(static_cast<std::uint8_t>(i + 1), length, piece));
        EXPECT_EQ(reply()->payload, ack(static_cast<int>(i + 1)));
        if (i + 1 < parts.size()) {
            EXPECT_FALSE(r);
        } else {
            ASSERT_TRUE(r);
            // The tag is removed once from the joined payload, not from each piece, so 599 bytes
            // are expected.
            EXPECT_EQ(*r, Received(PayloadBinary{Bytes(payload.begin() + 1, payload.end())}));
        }
    }
}

// Feeds `fragments` continuation packets of 250 bytes and a final one of `tail` bytes. Returns
// what the final packet produced and whether the receiver asked for a resynchronisation.
std::pair<std::optional<Received>, bool> feed_long_payload(Receiver& receiver, Sender& sender,
                                                           int fragments, std::uint8_t tail) {
    bool resync_requested = false;
    // Empties the sender after each packet, since the resync may be requested at any point and not
    // just at the end. It is recognised by seq_num 0 with data_length 0; an ACK also has seq_num 0
    // but a data_length of 2.
    auto drain = [&] {
        while (auto bytes = sender.bytes_to_send()) {
            const auto p = decode(*bytes);
            if (p.seq_num == 0 && p.data_length == 0) resync_requested = true;
        }
    };
    int seq = 1;
    for (int i = 0; i < fragments; ++i) {
        Bytes piece(250, 0x5A);
        // Only the first piece carries the tag, as it describes the whole payload.
        if (i == 0) piece[0] = BINARY_TAG;
        const std::uint8_t length = i == 0 ? FIRST_FRAGMENT_LENGTH : NEXT_FRAGMENT_LENGTH;
        EXPECT_FALSE(receiver.receive_data(frame(static_cast<std::uint8_t>(seq), length, piece)));
        // Goes from 255 back to 1, skipping 0. The longest cases send over 2000 fragments and so
        // wrap several times.
        seq = seq >= 255 ? 1 : seq + 1;
        drain();
    }
    // tail is both the data_length and the byte count, so it must stay at 250 or less to be read
    // as a final data packet.
    auto r = receiver.receive_data(frame(static_cast<std::uint8_t>(seq), tail, Bytes(tail, 0x5A)));
    drain();
    return {std::move(r), resync_requested};
}

TEST(VelqaReceiverLimit, PayloadAboveTheAnnouncedMaximumIsDroppedAndResynchronised) {
    struct Case {
        long long max_payload;
        int fragments;
        std::uint8_t tail;
        bool delivered;
    };
    // The size compared with the maximum is fragments * 250 + tail, tag included: 2 * 250 + 100 =
    // 600, and 2097 * 250 + 38 = 524288, the default. With a maximum of 300 the second fragment
    // already reaches 500.
    const Case cases[] = {
        {600, 2, 100, true},                     // exactly the maximum
        {599, 2, 100, false},                    // one byte over, on the last packet
        {300, 2, 100, false},                    // over on a continuation packet
        {DEFAULT_MAX_PAYLOAD, 2097, 38, true},   // the default maximum, exactly
        {DEFAULT_MAX_PAYLOAD, 2200, 10, false},  // a peer streaming past it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max_payload);
        SCOPED_TRACE(c.fragments);
        LogCapture log;
        Sender sender(log.logger());
        Receiver receiver(sender, log.logger());
        // The limit is set on the sender, yet it is the receiver that enforces it on incoming
        // data.
        sender.set_max_payload(c.max_payload);
        const auto [r, resync_requested] = feed_long_payload(receiver, sender, c.fragments, c.tail);
        EXPECT_EQ(resync_requested, !c.delivered);
        if (c.delivered) {
            ASSERT_TRUE(r);
            // Adds back the tag byte, which counts towards the maximum but is not part of the
            // delivered data.
            EXPECT_EQ(std::get<PayloadBinary>(*r).data.size() + 1,
                      static_cast<std::size_t>(c.fragments) * 250 + c.tail);
            continue;
        }
        EXPECT_FALSE(r);
        EXPECT_TRUE(log.has(spdlog::level::warn, "RECV: payload exceeds the maximum of " +
                                                     std::to_string(c.max_payload) +
                                                     " bytes, dropped"));
        // Nothing of the payload is kept: after the peer acknowledges, a payload of allowed size
        // goes through.
        receiver.receive_data(frame(0, 2, {ACK_TAG, 0}));
        // Uses seq_num 1 because the resynchronisation restarts the numbering, however many
        // fragments came before.
        const auto next = receiver.receive_data(frame(1, 3, {BINARY_TAG, 7, 8}));
        ASSERT_TRUE(next);
        EXPECT_EQ(*next, Received(PayloadBinary{{7, 8}}));
    }
}

TEST_F(VelqaReceiver, DuplicateAfterLostAckIsAcknowledgedAgainNotDelivered) {
    const Bytes f = frame(1, 2, {0x55, 0x66});
    ASSERT_TRUE(feed(f));
    // Takes the first ACK away, so the one checked below can only come from the repeated frame.
    reply();
    EXPECT_FALSE(feed(f));
    EXPECT_EQ(reply()->payload, ack(1));
    EXPECT_TRUE(
        log.has(spdlog::level::info, "RECV: duplicate packet with seq_num 1, resending ACK"));
    EXPECT_EQ(receiver.error_counter(), 0);
}

TEST_F(VelqaReceiver, DamagedPacketIsNakedWithTheExpectedSeqNum) {
    // The header and length stay correct and only the checksum is wrong, which is what earns a
    // NAK, unlike the two frames at the end of this test.
    velqa_c::Packet p(1, 2, {9, 9});
    p.crc16 ^= 1;
    EXPECT_FALSE(feed(p.encode()));
    EXPECT_EQ(reply()->payload, nak(1));
    EXPECT_TRUE(log.has(spdlog::level::warn, "RECV: invalid packet in " +
                                                 std::to_string(p.encode().size() - 1) + " bytes"));
    EXPECT_TRUE(log.has(spdlog::level::info, "RECV: NAK invalid packet"));
    EXPECT_EQ(receiver.error_counter(), 0) << "damage is not a sequence error";

    // A frame whose size does not fit its data_length gets no NAK.
    EXPECT_FALSE(feed(frame(1, 9, {1, 2})));
    // The frame claims 9 bytes and holds 2, so it is dropped before any reply is prepared.
    EXPECT_FALSE(reply());
    // Undecodable frames are dropped silently.
    EXPECT_FALSE(feed({0x05, 0x01, 0x00}));
    // Code byte 0x05 promises four bytes and only one comes before the delimiter, so there is no
    // packet to judge.
    EXPECT_FALSE(reply());
}

// The default limit tolerates ten sequence errors. Each is answered with a NAK naming the expected
// number 1, not the received 5; the eleventh triggers the resync and sets the counter back to 0.
TEST_F(VelqaReceiver, ElevenUnexpectedPacketsResynchronise) {
    for (int i = 1; i <= 10; ++i) {
        EXPECT_FALSE(feed(frame(5, 1, {static_cast<std::uint8_t>(i)})));
        EXPECT_EQ(reply()->payload, nak(1)) << i;
        EXPECT_EQ(receiver.error_counter(), i);
    }
    EXPECT_TRUE(
        log.has(spdlog::level::warn, "RECV: unexpected packet with seq_num 5 expected seq_num 1"));
    EXPECT_FALSE(feed(frame(5, 1, {11})));
    const auto p = reply();
    EXPECT_EQ(p->data_length, 0) << "resync packet replaces the NAK";
    EXPECT_EQ(receiver.error_counter(), 0);
}

TEST_F(VelqaReceiver, ErrorLimitIsConfigurable) {
    EXPECT_THROW(receiver.set_max_receive_errors(1), ValueError);
    // Checks the message only. If nothing were thrown this block would pass unnoticed, so the
    // EXPECT_THROW above is still needed.
    try {
        receiver.set_max_receive_errors(1);
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Receiver max errors must be 2 or greater.");
    }
    // A limit of 2 means two NAKed packets are tolerated and the third brings the resync packet,
    // recognised below by its data_length of 0.
    receiver.set_max_receive_errors(2);
    feed(frame(5, 1, {1}));
    feed(frame(5, 1, {2}));
    EXPECT_EQ(reply()->payload, nak(1));
    feed(frame(5, 1, {3}));
    EXPECT_EQ(reply()->data_length, 0);
}

TEST_F(VelqaReceiver, ResyncRequestResetsBothHalvesAndDropsBufferedBytes) {
    // Sets up unfinished work in both directions: 300 bytes going out with one fragment sent, and
    // an incoming payload of which only the first 250 bytes have arrived.
    ASSERT_TRUE(sender.send_raw_payload(Bytes(300, 1)));
    reply();  // first fragment in flight
    ASSERT_FALSE(feed(frame(1, 251, Bytes(250, 4))));
    reply();  // its ACK
    // The second frame has seq_num 2, which was the next expected number before the request, so
    // only the discarding of buffered bytes keeps it from being handled.
    const auto r = feed(concat({frame(0, 0, {}), frame(2, 1, {7})}));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Received(PayloadResync{}));
    EXPECT_EQ(receiver.buffered_bytes(), 0u) << "bytes behind the request are discarded";
    EXPECT_EQ(receiver.expected_seq_num(), 1);
    EXPECT_EQ(sender.seq_num(), 1);
    // The request travels with seq_num 0, and so the ACK names 0.
    EXPECT_EQ(reply()->payload, ack(0));
    EXPECT_FALSE(sender.bytes_to_send()) << "our payload was reset too";
    EXPECT_TRUE(log.has(spdlog::level::info, "RECV: resync request"));
}

TEST_F(VelqaReceiver, ControlPacketsReachTheSender) {
    ASSERT_TRUE(sender.send_raw_payload(Bytes{1}));
    // Takes the packet out of the sender, so that the ACK fed next answers something in flight.
    reply();
    EXPECT_EQ(*feed(frame(0, 2, ack(1))), Received(PayloadACK{1}));
    EXPECT_EQ(sender.seq_num(), 2);
    EXPECT_EQ(*feed(frame(0, 2, nak(2))), Received(PayloadNAK{2}));
    // The size is four bytes, most significant first: 0x00001001 is 4097.
    EXPECT_EQ(*feed(frame(0, 5, {PAYLOAD_SIZE_ACK_TAG, 0, 0, 0x10, 0x01})),
              Received(PayloadPayloadSizeACK{4097}));
    EXPECT_EQ(sender.remote_max_payload(), 4097u);
}

TEST_F(VelqaReceiver, PayloadSizeRequestIsAnsweredWithOurMaximum) {
    EXPECT_EQ(*feed(frame(0, 5, {PAYLOAD_SIZE_TAG, 0, 0, 1, 0})),
              Received(PayloadPayloadSize{256}));
    // The reply carries the default maximum, 0x00080000 or 524288, while the peer's 256 is stored
    // as the remote limit, so one exchange informs both sides.
    EXPECT_EQ(reply()->payload, (Bytes{PAYLOAD_SIZE_ACK_TAG, 0x00, 0x08, 0x00, 0x00}));
    EXPECT_EQ(sender.remote_max_payload(), 256u);
}

// Length and checksum are right here, so the silence is due to the unrecognised content and not to
// damage.
TEST_F(VelqaReceiver, UnknownControlPacketGetsNoReply) {
    EXPECT_FALSE(feed(frame(0, 3, {1, 2, 3})));
    EXPECT_FALSE(reply());
}

TEST_F(VelqaReceiver, AbortDiscardsPartialPayload) {
    feed(frame(1, 251, Bytes(250, 1)));
    reply();
    // The abort is a numbered packet like data: it uses up seq_num 2, is acknowledged with 2, and
    // the next payload must use 3.
    EXPECT_EQ(*feed(frame(2, 255, {0xFF})), Received(PayloadABORT{}));
    EXPECT_EQ(reply()->payload, ack(2));
    // Only the byte 5 is delivered; had the 250 aborted bytes been kept, they would come before
    // it.
    EXPECT_EQ(*feed(frame(3, 2, {BINARY_TAG, 5})), Received(PayloadBinary{{5}}));

    // The abort repeated after a lost ACK is not the last data packet: an unexpected packet.
    reply();
    EXPECT_FALSE(feed(frame(2, 255, {0xFF})));
    // The payload with seq_num 3 has been accepted since the abort, so the NAK asks for 4.
    EXPECT_EQ(reply()->payload, nak(4));
    EXPECT_EQ(receiver.error_counter(), 1);
}

TEST_F(VelqaReceiver, PayloadsAreTypedByTheirFirstByte) {
    QCborMap response{{QStringLiteral("s"), QStringLiteral("ok")}};
    Bytes cbor = concat({Bytes{CBOR_TAG}, encode_cbor(response)});
    int seq = 1;
    // Sends a payload as one packet and takes its ACK. The size doubles as data_length, so
    // payloads must be 250 bytes or less, and each must be one the receiver delivers, because the
    // result is dereferenced.
    auto deliver = [&](const Bytes& payload) {
        const auto r = feed(frame(static_cast<std::uint8_t>(seq++),
                                  static_cast<std::uint8_t>(payload.size()), payload));
        reply();
        return *r;
    };
    EXPECT_EQ(deliver(cbor), Received(PayloadCBOR{QCborValue(response), true}));

    // Well-formed but outside the schema: delivered, marked not valid.
    Bytes unknown = concat({Bytes{CBOR_TAG}, encode_cbor(QCborValue(5))});
    EXPECT_EQ(deliver(unknown), Received(PayloadCBOR{QCborValue(5), false}));
    EXPECT_TRUE(
        log.has(spdlog::level::warn,
                "RECV: CBOR failed validation at $: expected update-command / adapter-response, "
                "got unsigned integer 5"));

    // Not CBOR at all: the whole payload as raw data.
    Bytes broken = {CBOR_TAG, 0x82, 0x01};
    EXPECT_EQ(deliver(broken), Received(PayloadRawData{broken}));
    EXPECT_TRUE(log.has(spdlog::level::warn, "RECV: CBOR decoding failure, returning raw payload"));
    Bytes trailing = concat({Bytes{CBOR_TAG}, encode_cbor(response), Bytes{0x01}});
    // The map itself is complete, but one byte is left after it, and that is enough to treat the
    // whole payload, tag included, as raw.
    EXPECT_EQ(deliver(trailing), Received(PayloadRawData{trailing}));

    EXPECT_EQ(deliver({0x33, 1}), Received(PayloadRawData{{0x33, 1}}));
    // An empty payload is still data when its seq_num is not 0; the same data_length of 0 with
    // seq_num 0 would be a resync request.
    EXPECT_EQ(deliver({}), Received(PayloadRawData{{}}));
}

TEST_F(VelqaReceiver, SeqNumWrapsFrom255To1) {
    for (int i = 1; i <= 256; ++i) {
        // The 256th packet carries 1 again, since 0 is never used for data, and the receiver must
        // take it as new and not as a repeat.
        const int seq = i == 256 ? 1 : i;
        ASSERT_TRUE(feed(frame(static_cast<std::uint8_t>(seq), 1, {0x33}))) << i;
        reply();
    }
    EXPECT_EQ(receiver.expected_seq_num(), 2);
}

TEST_F(VelqaReceiver, EndlessBytesWithoutDelimiterAreNotBuffered) {
    const Bytes noise(100, 0x41);
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(feed(noise));
    // 10000 bytes were fed, yet no more than 256 may stay buffered, which is the size of the
    // largest frame, one with 250 payload bytes.
    EXPECT_LE(receiver.buffered_bytes(), 256u);
    // The tail of the overlong run is dropped with it; the next frame is read normally.
    EXPECT_FALSE(feed(concat({noise, Bytes{0}})));
    EXPECT_FALSE(reply()) << "no NAK for the remains of noise";
    // seq_num 1 is still expected, as the noise did not advance the numbering.
    EXPECT_EQ(*feed(frame(1, 1, {0x34})), Received(PayloadRawData{{0x34}}));
}

}  // namespace
