/*
 * Checks the packet codec without any link: a packet goes through encode to a zero-terminated
 * frame and back through decode. One table of sample packets serves twice, first to show that
 * intact frames round-trip, then as the material that is cut and altered to show that damage is
 * noticed. The COBS and CRC helpers are also called directly, so a failure can be placed in the
 * byte stuffing, the checksum or the packet layout.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "velqa/velqa_c/cobs.h"
#include "velqa/velqa_c/crc16.h"
#include "velqa/velqa_c/packet.h"

namespace {

using velqa_c::DecodeError;
using velqa_c::Packet;
using Bytes = std::vector<std::uint8_t>;

// The counter is a uint8_t, so values wrap after 255. filled(250, 1) gives 1 to 250 with no zero
// byte, while filled(250) begins with one.
Bytes filled(std::size_t n, std::uint8_t start = 0) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), start);
    return b;
}

// data_length is kept apart from payload because it is not always a byte count: in the table 251
// and 252 go with 250 bytes, and 255 with a single byte.
struct PacketCase {
    const char* name;
    std::uint8_t seq_num;
    std::uint8_t data_length;
    Bytes payload;
};

std::vector<PacketCase> packet_cases() {
    return {
        {"resync", 0, 0, {}},
        {"ack", 0, 2, {0xF0, 7}},
        {"nak", 0, 2, {0xFD, 0}},
        {"payload_size", 0, 5, {0xA1, 0x00, 0x08, 0x00, 0x00}},
        {"payload_size_ack", 0, 5, {0xA2, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"data_one_byte", 1, 1, {0x00}},
        {"data_cbor", 2, 4, {0x04, 0xA1, 0x61, 0x00}},
        {"data_full", 255, 250, filled(250, 1)},
        {"first_fragment", 3, 251, filled(250)},
        {"next_fragment", 4, 252, Bytes(250, 0)},
        {"abort", 9, 255, {0xFF}},
        {"zero_seq_data", 0, 0, {}},
    };
}

TEST(VelqaPacketCodec, EveryPacketKindRoundTrips) {
    for (const auto& c : packet_cases()) {
        SCOPED_TRACE(c.name);
        const Packet original(c.seq_num, c.data_length, c.payload);
        const Bytes frame = original.encode();
        // Stops the test here because back() on an empty vector is undefined.
        ASSERT_FALSE(frame.empty());
        EXPECT_EQ(frame.back(), 0);
        EXPECT_EQ(std::count(frame.begin(), frame.end(), 0), 1) << "only the delimiter is zero";
        // The allowed overhead is seq_num, data_length, two CRC bytes, one COBS code byte and the
        // delimiter: 1 + 1 + 2 + 1 + 1 = 6.
        EXPECT_LE(frame.size(), c.payload.size() + 6);

        const Packet decoded = Packet::decode(frame);
        EXPECT_EQ(decoded.seq_num, c.seq_num);
        EXPECT_EQ(decoded.data_length, c.data_length);
        EXPECT_EQ(decoded.payload, c.payload);
        EXPECT_TRUE(decoded.is_valid());
        EXPECT_TRUE(decoded.valid_length);
        EXPECT_EQ(decoded.crc16, original.crc16);
        EXPECT_EQ(Packet(c.seq_num, c.data_length, c.payload).encode(), frame)
            << "two transmissions of one packet are identical";
    }
}

TEST(VelqaPacketCodec, FullPacketFramesInto256Bytes) {
    for (std::uint8_t fill : {std::uint8_t{0}, std::uint8_t{0x55}, std::uint8_t{0xFF}}) {
        // Two header bytes, 250 payload bytes and two CRC bytes make 254, the most that one COBS
        // code byte can cover. With that code byte and the delimiter the frame is 1 + 254 + 1 =
        // 256, whatever the fill.
        EXPECT_EQ(Packet(1, 250, Bytes(250, fill)).encode().size(), 256u) << int(fill);
    }
}

TEST(VelqaPacketCodec, CrcIsCcittMostSignificantByteFirst) {
    const std::string check = "123456789";
    EXPECT_EQ(
        velqa_c::crc16_ccitt({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}),
        0x29B1);  // CRC-16/CCITT-FALSE check value
    const Packet p(1, 1, {0x42});
    Bytes raw;
    const Bytes frame = p.encode();
    // cobs_decode takes the block without its delimiter, so the last byte is sliced off first.
    ASSERT_TRUE(velqa_c::cobs_decode(std::span(frame).first(frame.size() - 1), raw));
    ASSERT_EQ(raw.size(), 5u);
    EXPECT_EQ(raw[3], p.crc16 >> 8);
    EXPECT_EQ(raw[4], p.crc16 & 0xFF);
}

TEST(VelqaPacketCodec, CobsRoundTripsRandomBlocks) {
    std::mt19937 rng(7);
    // The sizes sit around the COBS block limit of 254 non-zero bytes: just below, exactly full,
    // one byte over, and two full blocks at 508.
    for (std::size_t n : {0u, 1u, 253u, 254u, 255u, 508u, 1000u}) {
        for (int zero_percent : {0, 10, 100}) {
            Bytes data(n);
            for (auto& b : data) {
                // At 0 percent the comparison is never true and the other branch yields 1 to 255,
                // so the data has no zero at all; at 100 percent it is all zeros.
                b = static_cast<int>(rng() % 100) < zero_percent
                        ? 0
                        : static_cast<std::uint8_t>(1 + rng() % 255);
            }
            Bytes encoded;
            velqa_c::cobs_encode(data, encoded);
            EXPECT_EQ(std::count(encoded.begin(), encoded.end(), 0), 0);
            Bytes decoded;
            ASSERT_TRUE(velqa_c::cobs_decode(encoded, decoded)) << n << " " << zero_percent;
            EXPECT_EQ(decoded, data) << n << " " << zero_percent;
        }
    }
}

TEST(VelqaPacketCodec, FramesThatHoldNoPacketRaiseDecodeError) {
    const Bytes good = Packet(1, 1, {5}).encode();
    // A code byte n announces n - 1 data bytes, so 0x09 promises eight where two follow. Three
    // decoded bytes are one short of the smallest packet, which has two header bytes and two CRC
    // bytes.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"empty", {}},
        {"no delimiter", Bytes(good.begin(), good.end() - 1)},
        {"only delimiter", {0}},
        {"code byte past the end", {0x09, 0x01, 0x02, 0x00}},
        {"zero inside", {0x03, 0x01, 0x00, 0x00}},
        {"three bytes decoded", {0x04, 0x01, 0x02, 0x03, 0x00}},
    };
    for (const auto& [name, frame] : cases) {
        EXPECT_THROW(Packet::decode(frame), DecodeError) << name;
    }
}

TEST(VelqaPacketCodec, LengthAndCrcChecksAreSeparate) {
    // Right length, wrong CRC: a damaged packet worth a NAK.
    Packet damaged(1, 3, {1, 2, 3});
    // encode sends the crc16 field as it stands, so changing it after construction yields a
    // well-formed frame with a wrong checksum.
    damaged.crc16 ^= 0x0100;
    const Packet a = Packet::decode(damaged.encode());
    EXPECT_TRUE(a.valid_length);
    EXPECT_FALSE(a.is_valid());

    // data_length and payload size disagree, or a length no sender produces.
    for (auto [length, size] : std::vector<std::pair<int, std::size_t>>{
             {3, 2}, {251, 249}, {252, 1}, {253, 250}, {254, 250}, {255, 2}, {0, 251}}) {
        const Packet p =
            Packet::decode(Packet(1, static_cast<std::uint8_t>(length), Bytes(size, 7)).encode());
        EXPECT_FALSE(p.valid_length) << length << "/" << size;
        EXPECT_FALSE(p.is_valid()) << length << "/" << size;
    }
}

// A frame cut short or changed in transit never decodes into a valid packet.
TEST(VelqaPacketCodec, DamagedFramesNeverPassAsValid) {
    for (const auto& c : packet_cases()) {
        SCOPED_TRACE(c.name);
        const Bytes frame = Packet(c.seq_num, c.data_length, c.payload).encode();
        // Counts both outcomes as detection: a DecodeError, or a decoded packet that fails
        // is_valid.
        const auto invalid = [](const Bytes& f) {
            try {
                return !Packet::decode(f).is_valid();
            } catch (const DecodeError&) {
                return true;
            }
        };
        // Stops one short of frame.size() - 1, because that cut plus the appended delimiter would
        // rebuild the intact frame.
        for (std::size_t cut = 0; cut + 1 < frame.size(); ++cut) {
            Bytes truncated(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut));
            truncated.push_back(0);  // the delimiter of whatever came next
            EXPECT_TRUE(invalid(truncated)) << "cut at " << cut;
        }
        for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
            for (std::uint8_t mask : {0x01, 0x80, 0xFF, 0x5A}) {
                Bytes flipped = frame;
                flipped[i] ^= mask;
                if (flipped[i] == 0) continue;  // a zero would end the frame early: covered by cuts
                EXPECT_TRUE(invalid(flipped)) << "byte " << i << " mask " << int(mask);
            }
        }
    }
}

}  // namespace
