/*
 * Pins down two byte-level helpers of the device tools. The CRC is checked against a fixed check
 * value and a slow bitwise calculation, and the UTF-8 decoder against hand-written byte sequences,
 * each run through both error modes. The tail function is tested apart from the decoder: it
 * reports how many final bytes form a sequence that more input could still complete. The tests
 * share no state and can run in any order.
 */
#include <random>
#include <string_view>

#include <gtest/gtest.h>

#include "pty_peer.h"
#include "tools/device/module_update.h"
#include "tools/device/utf8.h"
#include "tools/device/xmodem_crc.h"

using tandrel::device::calc_crc;
using tandrel::device::Utf8Errors;
using tandrel::test::bytes_of;

namespace {

// Bit by bit, straight from the definition: the table-driven CRC is checked against it.
std::uint16_t reference_crc16(std::span<const std::uint8_t> data) {
    std::uint16_t crc = 0;
    for (std::uint8_t b : data) {
        // The byte goes into the top half because bits leave the register at the top. For the byte
        // 0x01 the register starts at 0x0100, seven shifts make it 0x8000, and the eighth pushes
        // that bit out and leaves 0x1021.
        crc ^= static_cast<std::uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i) {
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<std::uint16_t>(crc << 1);
        }
    }
    return crc;
}

TEST(Crc, CheckValueAndEmptyInput) {
    EXPECT_EQ(calc_crc(bytes_of("123456789")), 0x31C3);
    EXPECT_EQ(calc_crc({}), 0);
}

TEST(Crc, TableEntriesAndRandomDataAgreeWithTheBitwiseDefinition) {
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint8_t b = static_cast<std::uint8_t>(i);
        // bytecrc is given the polynomial with its 17th bit (0x11021), which the 16-bit reference
        // drops, and the byte already moved to the upper half of the register.
        EXPECT_EQ(tandrel::device::bytecrc(i << 8, 0x11021, 16), reference_crc16({&b, 1})) << i;
    }
    std::mt19937 rng(7);
    std::vector<std::uint8_t> data(4096);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    // Length 1 also covers the split at zero: the first half is then empty and its CRC, 0, seeds
    // the rest.
    for (std::size_t len : {1u, 2u, 127u, 128u, 4096u}) {
        std::span<const std::uint8_t> part(data.data(), len);
        EXPECT_EQ(calc_crc(part), reference_crc16(part)) << len;
        // Continuing from a partial result gives the CRC of the whole.
        EXPECT_EQ(calc_crc(part.subspan(len / 2), calc_crc(part.first(len / 2))),
                  reference_crc16(part));
    }
}

struct Utf8Case {
    std::string_view in;
    std::string_view replaced;
    std::string_view dropped;
};

TEST(Utf8, InvalidSequencesAreReplacedPerMaximalSubpartOrDropped) {
    // The literal holding 0xFF is broken before the b, because a hex escape swallows every hex
    // digit that follows it.
    for (const Utf8Case& c : std::vector<Utf8Case>{
             {"plain\r\n", "plain\r\n", "plain\r\n"},
             {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
             {"\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"},
             {"a\xff"
              "b",
              "a\xEF\xBF\xBD"
              "b",
              "ab"},
             {"\xe2\x82x", "\xEF\xBF\xBDx", "x"},           // cut-short sequence: one mark
             {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD", ""},  // overlong lead bytes
             {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", ""},  // surrogate
             {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", ""},
             {"end\xe2\x82", "end\xEF\xBF\xBD", "end"},
         }) {
        auto in = bytes_of(c.in);
        EXPECT_EQ(tandrel::device::decode_utf8(in, Utf8Errors::REPLACE), c.replaced);
        EXPECT_EQ(tandrel::device::decode_utf8(in, Utf8Errors::DROP), c.dropped);
    }
}

TEST(Utf8, IncompleteTailIsOnlyAValidPrefixCutByTheEnd) {
    using tandrel::device::incomplete_utf8_tail;
    EXPECT_EQ(incomplete_utf8_tail(bytes_of("abc")), 0u);
    EXPECT_EQ(incomplete_utf8_tail(bytes_of("ab\xc3")), 1u);
    // 0xE2 announces three bytes and two are there, so both must wait for the next read.
    EXPECT_EQ(incomplete_utf8_tail(bytes_of("a\xe2\x82")), 2u);
    EXPECT_EQ(incomplete_utf8_tail(bytes_of("\xf0\x9f\x98")), 3u);
    EXPECT_EQ(incomplete_utf8_tail(bytes_of("\xf0\x9f\x98\x80")), 0u);
    EXPECT_EQ(incomplete_utf8_tail(bytes_of("a\xff")), 0u);      // invalid, not incomplete
    EXPECT_EQ(incomplete_utf8_tail(bytes_of("a\xe0\x80")), 0u);  // overlong already
}

}  // namespace
