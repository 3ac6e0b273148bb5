/*
 * Drives a Sender by hand, one packet at a time. A test queues a payload, pulls the encoded packet
 * out through next(), then plays the far end by calling handle_ack, handle_nak or handle_timeout.
 * Data moves in stop-and-wait steps, so a test has to acknowledge one data packet before it can
 * fetch the next. The log capture, sender and receiver are built anew for each test, which is why
 * fixed sequence numbers starting at 1 can be expected.
 */
#include <gtest/gtest.h>

#include <QCborArray>
#include <QCborMap>

#include "test_support.h"
#include "velqa/cbor_codec.h"
#include "velqa/errors.h"
#include "velqa/receiver.h"
#include "velqa/sender.h"

namespace {

using namespace velqa;
using namespace velqa_test;

class VelqaSender : public ::testing::Test {
  protected:
    LogCapture log;
    // Declaration order matters here: the sender is built from the log's logger and the receiver
    // from the sender, so each must exist before the next one.
    Sender sender{log.logger()};
    Receiver receiver{sender};

    // Throws instead of using ASSERT_*, because fatal googletest assertions need a function
    // returning void. The exception fails the test before an empty optional is dereferenced.
    velqa_c::Packet next() {
        auto p = next_packet(sender);
        if (!p) throw std::runtime_error("sender had nothing to send");
        return *p;
    }
};

QCborMap update_command() {
    // The header is encoded to CBOR on its own and then embedded as a byte string, so the command
    // holds CBOR inside CBOR.
    QCborArray header{1024, QByteArray(32, '\x11'), QByteArray("magic")};
    return QCborMap{{QStringLiteral("bu"), 4},
                    {QStringLiteral("h"), QByteArray(header.toCborValue().toCbor())}};
}

TEST_F(VelqaSender, StartsFromResetStateAndLogsIt) {
    EXPECT_TRUE(log.has(spdlog::level::info, "SEND: Encode state reset"));
    EXPECT_EQ(sender.seq_num(), 1);
    EXPECT_FALSE(sender.is_waiting_for_ack());
    EXPECT_FALSE(sender.bytes_to_send());
    EXPECT_FALSE(sender.remote_max_payload());
}

TEST_F(VelqaSender, SeqNumWrapsFrom255To1) {
    // Numbers 1 to 255 are used in turn and 0 is skipped, so the 256th packet carries 1 again.
    // Acknowledging that one moves the counter to 2.
    for (int i = 1; i <= 256; ++i) {
        ASSERT_TRUE(sender.send_raw_payload(Bytes{static_cast<std::uint8_t>(i)}));
        const auto p = next();
        ASSERT_EQ(p.seq_num, i == 256 ? 1 : i);
        sender.handle_ack(p.seq_num);
    }
    EXPECT_EQ(sender.seq_num(), 2);
}

// data_length is not always a byte count. A full packet with more to follow carries 251 if it is
// the first and 252 if it is a later one, while the last packet carries its real size.
struct FragmentCase {
    std::size_t size;
    std::vector<std::pair<int, std::size_t>> packets;  // data_length, payload bytes
};

TEST_F(VelqaSender, PayloadsAreFragmentedInto250ByteParts) {
    // The sizes sit on the edges: 250 bytes still fit one packet and 251 need two. At 750 the
    // third packet is full but last, so it says 250 and not 252; one byte more turns it into 252
    // and adds a packet of 1.
    const std::vector<FragmentCase> cases = {
        {1, {{1, 1}}},
        {250, {{250, 250}}},
        {251, {{251, 250}, {1, 1}}},
        {600, {{251, 250}, {252, 250}, {100, 100}}},
        {750, {{251, 250}, {252, 250}, {250, 250}}},
        {751, {{251, 250}, {252, 250}, {252, 250}, {1, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Bytes payload(c.size);
        // The pattern repeats after 256 bytes, not after 250, so neighbouring fragments differ
        // (the second starts with 214) and a swapped or repeated one shows up in the comparison
        // below.
        for (std::size_t i = 0; i < c.size; ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
        ASSERT_TRUE(sender.send_raw_payload(payload));
        Bytes gathered;
        for (const auto& [length, bytes] : c.packets) {
            const auto p = next();
            EXPECT_EQ(p.data_length, length);
            EXPECT_EQ(p.payload.size(), bytes);
            // All cases share one sender and the numbers run on between them, so the check uses
            // the sender's counter. It keeps the number of the packet in flight until the ACK.
            EXPECT_EQ(p.seq_num, sender.seq_num());
            gathered.insert(gathered.end(), p.payload.begin(), p.payload.end());
            EXPECT_FALSE(sender.bytes_to_send()) << "stop-and-wait: nothing more before the ACK";
            sender.handle_ack(p.seq_num);
        }
        EXPECT_FALSE(sender.bytes_to_send());
        EXPECT_EQ(gathered, payload);
    }
}

TEST_F(VelqaSender, EmptyRawPayloadIsAcceptedAndSendsNothing) {
    EXPECT_TRUE(sender.send_raw_payload({}));
    EXPECT_FALSE(sender.bytes_to_send());
    // The empty payload must not leave packing in progress, or this one would be refused.
    EXPECT_TRUE(sender.send_raw_payload(Bytes{1}));
    EXPECT_EQ(next().payload, Bytes{1});
}

TEST_F(VelqaSender, SecondPayloadIsRefusedWhilePacking) {
    // 300 bytes make packets of 250 and 50, so packing is unfinished until the second one is
    // fetched.
    ASSERT_TRUE(sender.send_raw_payload(Bytes(300, 1)));
    EXPECT_FALSE(sender.send_raw_payload(Bytes{2}));
    EXPECT_TRUE(log.has(spdlog::level::err,
                        "SEND: Unable to encode new payload while payload encoding in progress"));
    const auto first = next();
    EXPECT_FALSE(sender.send_binary(Bytes{3})) << "one packet of the first payload still to make";
    sender.handle_ack(first.seq_num);
    EXPECT_EQ(next().payload, Bytes(50, 1)) << "the first payload goes on";
}

// What blocks a new payload is unpacked data, not a missing ACK. Once the last packet of the 251
// bytes has been made, the next payload is accepted, but it is held back until that packet is
// acknowledged.
TEST_F(VelqaSender, PayloadQueuedBeforeLastAckStartsWithNextSeqNum) {
    ASSERT_TRUE(sender.send_raw_payload(Bytes(251, 9)));
    sender.handle_ack(next().seq_num);
    const auto last = next();
    EXPECT_EQ(last.data_length, 1);
    EXPECT_TRUE(sender.send_raw_payload(Bytes{42}));
    EXPECT_FALSE(sender.bytes_to_send());
    sender.handle_ack(last.seq_num);
    const auto p = next();
    EXPECT_EQ(p.seq_num, 3);
    EXPECT_EQ(p.payload, Bytes{42});
}

TEST_F(VelqaSender, AbortReplacesPacketInFlightUnderSameSeqNum) {
    ASSERT_TRUE(sender.send_raw_payload(Bytes(600, 1)));
    // 600 bytes need three packets. With the second in flight as number 2, the abort takes over
    // that number, and its ACK moves the counter to 3 without the third packet ever being made.
    sender.handle_ack(next().seq_num);
    const auto second = next();
    ASSERT_EQ(second.seq_num, 2);
    sender.abort();
    const auto abort = next();
    EXPECT_EQ(abort.seq_num, 2);
    EXPECT_EQ(abort.data_length, 255);
    EXPECT_EQ(abort.payload, Bytes{0xFF});
    EXPECT_TRUE(abort.is_valid());
    sender.handle_ack(2);
    EXPECT_FALSE(sender.bytes_to_send()) << "the rest of the payload is dropped";
    EXPECT_EQ(sender.seq_num(), 3);
}

// An abort uses up a sequence number and waits for its ACK just like data does.
TEST_F(VelqaSender, AbortWithNothingInProgressStillSendsAbortPacket) {
    sender.abort();
    const auto p = next();
    EXPECT_EQ(p.seq_num, 1);
    EXPECT_EQ(p.data_length, 255);
    EXPECT_TRUE(sender.is_waiting_for_ack());
}

TEST_F(VelqaSender, AckZeroWithoutResyncChangesNothing) {
    ASSERT_TRUE(sender.send_raw_payload(Bytes{1}));
    next();
    // ACK 0 only completes a resync, so it must not release a data packet.
    sender.handle_ack(0);
    EXPECT_TRUE(sender.is_waiting_for_ack());
    EXPECT_EQ(sender.seq_num(), 1);
    sender.handle_ack(5);  // not the packet in flight
    EXPECT_TRUE(sender.is_waiting_for_ack());
}

TEST_F(VelqaSender, OnlyTheLastPreparedControlPacketIsSent) {
    // There is room for one prepared control packet, so the second call overwrites the first.
    // Control packets carry number 0 and leave the data numbering alone.
    sender._send_ack_or_nak(ACK_TAG, 1);
    sender._send_ack_or_nak(NAK_TAG, 2);
    const auto p = next();
    EXPECT_EQ(p.seq_num, 0);
    EXPECT_EQ(p.payload, (Bytes{NAK_TAG, 2}));
    EXPECT_FALSE(sender.bytes_to_send());
}

// Stop-and-wait holds back data only; an ACK for the other side need not wait for ours.
TEST_F(VelqaSender, ControlPacketGoesOutWhileDataAwaitsAck) {
    ASSERT_TRUE(sender.send_raw_payload(Bytes{1}));
    next();
    sender._send_ack_or_nak(ACK_TAG, 7);
    EXPECT_EQ(next().payload, (Bytes{ACK_TAG, 7}));
    EXPECT_TRUE(log.has(spdlog::level::info, "SEND: prepare ACK for seq_num 7"));
}

TEST_F(VelqaSender, NaksResendUntilTheFifthStartsResync) {
    ASSERT_TRUE(sender.send_raw_payload(Bytes(10, 3)));
    const auto first = next();
    for (int i = 0; i < 4; ++i) {
        sender.handle_nak(1);
        // handle_nak sets this flag and fetching the repeated packet clears it.
        EXPECT_TRUE(sender.last_packet_nak());
        const auto again = next();
        EXPECT_EQ(again.crc16, first.crc16);
        EXPECT_FALSE(sender.last_packet_nak());
    }
    EXPECT_EQ(sender.resent_packets(), 4u);
    sender.handle_nak(1);
    EXPECT_EQ(sender.resent_packets(), 5u) << "the resync goes in the packet's place";
    EXPECT_TRUE(log.has(spdlog::level::info, "SEND: attempting resync"));
    const auto resync = next();
    EXPECT_EQ(resync.seq_num, 0);
    EXPECT_EQ(resync.data_length, 0);
    EXPECT_TRUE(resync.payload.empty());
    EXPECT_TRUE(sender.is_waiting_for_ack());

    // ACK 0 ends the wait for the resync and numbering starts again at 1.
    sender.handle_ack(0);
    EXPECT_TRUE(log.has(spdlog::level::info, "SEND: resync success"));
    EXPECT_FALSE(sender.is_waiting_for_ack());
    EXPECT_FALSE(sender.bytes_to_send()) << "the payload was discarded by the resync";
    EXPECT_EQ(sender.seq_num(), 1);
}

// A NAK for a different number still counts towards the limit. With max_nak 2 the first two do
// nothing visible and the third starts a resync, which is counted as the one resent packet.
TEST_F(VelqaSender, NakForAnotherSeqNumCountsButDoesNotResend) {
    ASSERT_TRUE(sender.send_raw_payload(Bytes{1}));
    next();
    sender.set_max_nak(2);
    sender.handle_nak(9);
    sender.handle_nak(9);
    EXPECT_FALSE(sender.bytes_to_send());
    EXPECT_EQ(sender.resent_packets(), 0u);
    sender.handle_nak(9);
    EXPECT_EQ(next().data_length, 0) << "third NAK exceeds max_nak 2";
    EXPECT_EQ(sender.resent_packets(), 1u);
}

TEST_F(VelqaSender, TimeoutResendsWhateverIsAwaited) {
    ASSERT_TRUE(sender.send_raw_payload(Bytes{1}));
    const auto data = next();
    EXPECT_EQ(sender.resent_packets(), 0u);
    sender.handle_timeout();
    EXPECT_EQ(next().crc16, data.crc16);
    EXPECT_EQ(sender.resent_packets(), 1u);

    // Separate senders are used because the fixture's sender is still waiting for the ACK of its
    // data.
    Sender sizes;
    Receiver r(sizes);
    sizes.payload_size_request();
    EXPECT_EQ(next_packet(sizes)->payload, (Bytes{PAYLOAD_SIZE_TAG, 0x00, 0x08, 0x00, 0x00}));
    EXPECT_TRUE(sizes.is_waiting_for_ack());
    sizes.handle_timeout();
    EXPECT_EQ(next_packet(sizes)->payload[0], PAYLOAD_SIZE_TAG);
    // The tag decides: a value under the request tag leaves the wait open, and only the ACK tag
    // closes it and records the size.
    sizes.handle_payload_size(PAYLOAD_SIZE_TAG, 99);
    EXPECT_TRUE(sizes.is_waiting_for_ack()) << "a request does not answer ours";
    sizes.handle_payload_size(PAYLOAD_SIZE_ACK_TAG, 4097);
    EXPECT_FALSE(sizes.is_waiting_for_ack());
    EXPECT_EQ(sizes.remote_max_payload(), 4097u);
    EXPECT_EQ(sizes.resent_packets(), 1u);

    Sender resyncing;
    Receiver r2(resyncing);
    resyncing.resync();
    EXPECT_EQ(next_packet(resyncing)->data_length, 0);
    EXPECT_FALSE(resyncing.bytes_to_send());
    resyncing.handle_timeout();
    EXPECT_EQ(next_packet(resyncing)->data_length, 0);
    EXPECT_EQ(resyncing.resent_packets(), 1u);
}

// The resync discards both the queued data and the prepared ACK, so nothing follows it.
TEST_F(VelqaSender, ResyncDropsPreparedControlPacketAndComesFirst) {
    ASSERT_TRUE(sender.send_raw_payload(Bytes{1}));
    sender._send_ack_or_nak(ACK_TAG, 3);
    sender.resync();
    EXPECT_EQ(next().data_length, 0);
    EXPECT_FALSE(sender.bytes_to_send());
}

TEST_F(VelqaSender, ValueErrorsCarryTheirTexts) {
    const auto text = [](auto&& f) {
        try {
            f();
        } catch (const ValueError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(text([&] { sender.set_max_nak(1); }), "Must support at least 1 NAK before resync");
    // Sequence number and tag must each fit one byte; 256 and -1 lie just outside that range.
    EXPECT_EQ(text([&] { sender._send_ack_or_nak(ACK_TAG, 256); }), "Invalid seq_num for ACK");
    EXPECT_EQ(text([&] { sender._send_ack_or_nak(ACK_TAG, -1); }), "Invalid seq_num for ACK");
    EXPECT_EQ(text([&] { sender._send_ack_or_nak(256, 1); }), "Invalid tag");
    EXPECT_EQ(text([&] { sender._send_payload_size(-1); }), "Invalid tag");
    sender.set_max_nak(2);
    EXPECT_EQ(sender.max_nak(), 2);
}

TEST_F(VelqaSender, SendCborValidatesAndTagsThePayload) {
    const QCborMap command = update_command();
    ASSERT_TRUE(sender.send_cbor(command));
    const auto p = next();
    ASSERT_FALSE(p.payload.empty());
    EXPECT_EQ(p.payload[0], CBOR_TAG);
    const Bytes expected = encode_cbor(command);
    // On the wire the payload is one tag byte followed by the plain CBOR encoding. This command is
    // short enough for a single packet, so the whole of it can be compared.
    EXPECT_EQ(Bytes(p.payload.begin() + 1, p.payload.end()), expected);
}

TEST_F(VelqaSender, SendCborRefusesDataTheSchemaRejects) {
    QCborMap bad = update_command();
    bad[QStringLiteral("bu")] = QStringLiteral("ble");
    // Validation comes before queueing, so a rejected command leaves the sender free and the valid
    // one below is accepted at once.
    EXPECT_THROW(sender.send_cbor(bad), ValidationError);
    EXPECT_THROW(sender.send_cbor(QCborValue(17)), ValidationError);
    EXPECT_FALSE(sender.bytes_to_send()) << "nothing queued";
    EXPECT_TRUE(sender.send_cbor(update_command()));
}

}  // namespace
