/*
 * Checks the CBOR codec by comparing hex literals with Qt values in both directions. The encoding
 * cases fix the exact bytes for dates, maps, arrays and tags, so a different but equally valid
 * encoding fails too. The decoding cases expect an empty result for input that is truncated,
 * malformed or longer than one item. The last test also runs each input through the lower-level
 * item decoder and requires both decoders to accept or refuse it together.
 */
#include <gtest/gtest.h>

#include <QCborArray>
#include <QCborMap>
#include <QDateTime>

#include <limits>
#include <optional>

#include "velqa/cbor_codec.h"
#include "velqa/cbor_item.h"
#include "velqa/errors.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(const char* text) {
    // fromHex skips characters that are not hex digits, so a typo in a literal changes the bytes
    // instead of raising an error.
    const QByteArray b = QByteArray::fromHex(text);
    return {b.begin(), b.end()};
}

TEST(VelqaCborCodec, DateTimesAreEpochTimestampsWithNaiveOnesAsUtc) {
    const QDate day(2024, 5, 1);
    const QTime noon(12, 0);
    const Bytes whole = hex("c11a66322ec0");  // 1(1714564800)
    struct Case {
        const char* name;
        QCborValue value;
        Bytes encoded;
    };
    // The first four rows must give the same bytes: 14:00 at an offset of 7200 seconds is 12:00
    // UTC, and a time without a zone keeps its clock reading whatever zone the machine is in. A
    // fraction of a second switches the number to a double, and one second before 1970 is -1, the
    // single byte 20.
    const std::vector<Case> cases = {
        {"utc", QCborValue(QDateTime(day, noon, Qt::UTC)), whole},
        {"naive text",
         QCborValue(QCborKnownTags::DateTimeString, QStringLiteral("2024-05-01T12:00:00")), whole},
        {"local time has no zone", QCborValue(QDateTime(day, noon, Qt::LocalTime)), whole},
        {"offset", QCborValue(QDateTime(day, QTime(14, 0), Qt::OffsetFromUTC, 7200)), whole},
        {"milliseconds", QCborValue(QDateTime(day, QTime(12, 0, 0, 250), Qt::UTC)),
         hex("c1fb41d98c8bb0100000")},
        {"before 1970", QCborValue(QDateTime(QDate(1969, 12, 31), QTime(23, 59, 59), Qt::UTC)),
         hex("c120")},
    };
    for (const auto& c : cases) EXPECT_EQ(velqa::encode_cbor(c.value), c.encoded) << c.name;
}

TEST(VelqaCborCodec, KeepsMapOrderAndPlainEncodings) {
    // The longer key comes first on purpose: sorting keys by length or by encoded bytes would move
    // "h" ahead of "bu" and fail.
    const QCborMap command{{QStringLiteral("bu"), 4}, {QStringLiteral("h"), QByteArray("\x01", 1)}};
    EXPECT_EQ(velqa::encode_cbor(command), hex("a26262750461684101"));
    const QCborArray mixed{
        -1, 1.5, true, nullptr, QCborValue(QCborSimpleType(99)), QStringLiteral("é")};
    EXPECT_EQ(velqa::encode_cbor(mixed), hex("8620fb3ff8000000000000f5f6f86362c3a9"));
    EXPECT_EQ(velqa::encode_cbor(QCborValue(QCborTag(55799), 1)), hex("d9d9f701"));
    EXPECT_THROW(velqa::encode_cbor(QCborValue(QCborValue::Invalid)), velqa::ValueError);
}

TEST(VelqaCborCodec, DecodesExactlyOneItem) {
    const auto value = velqa::decode_cbor(hex("a1617305"));
    // Stops the test here on an empty result, since the next line dereferences it.
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, QCborValue(QCborMap{{QStringLiteral("s"), 5}}));
    // The map announces one pair but ends after its key; the next input holds two complete items,
    // and the last holds none.
    EXPECT_FALSE(velqa::decode_cbor(hex("a16173")));
    EXPECT_FALSE(velqa::decode_cbor(hex("0101")));
    EXPECT_FALSE(velqa::decode_cbor({}));
}

// What the schema check accepted is what the application receives, value for value.
TEST(VelqaCborCodec, ApplicationDecodeAgreesWithTheValidatorsDecoder) {
    // Gives depth - 1 one-element arrays around an empty one, so nested(3) is "818180".
    auto nested = [](int depth) {
        std::string text;
        for (int i = 1; i < depth; ++i) text += "81";
        return text + "80";
    };
    auto qt_decode = [](const char* text) {
        return QCborValue::fromCbor(QByteArray::fromHex(text));
    };
    struct Case {
        std::string encoded;
        std::optional<QCborValue> expected;
    };
    const std::vector<Case> cases = {
        {"3bffffffffffffffff", QCborValue(-18446744073709551616.0)},  // -2^64
        {"3b7fffffffffffffff", QCborValue(std::numeric_limits<qint64>::min())},
        {"3b8000000000000000", QCborValue(-9223372036854775809.0)},
        // -1 - v rounded once; rounding v first and then subtracting lands one step off
        {"3bffff73fbfffffbff", QCborValue(-18446590124901793792.0)},
        {"1bffffffffffffffff", QCborValue(18446744073709551615.0)},
        {nested(100), qt_decode(nested(100).c_str())},
        {nested(200), std::nullopt},                  // deeper than the validator goes
        {"c11a66322ec0", qt_decode("c11a66322ec0")},  // epoch date-time
        {"d82073687474703a2f2f6578616d706c652e636f6d2f",
         qt_decode("d82073687474703a2f2f6578616d706c652e636f6d2f")},
        {"9f01bf6161f9bc00ffff",
         qt_decode("9f01bf6161f9bc00ffff")},  // indefinite lengths, half float
        {"62c328", std::nullopt},             // not UTF-8
        {"f818", std::nullopt},               // simple value in two bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoded);
        const Bytes bytes = hex(c.encoded.c_str());
        // Only DecodeError counts as a refusal; another exception escapes and fails the test.
        bool well_formed = true;
        try {
            (void)velqa::cbor::decode_item(bytes);
        } catch (const velqa::cbor::DecodeError&) {
            well_formed = false;
        }
        const auto decoded = velqa::decode_cbor(bytes);
        EXPECT_EQ(decoded.has_value(), well_formed);
        EXPECT_EQ(decoded, c.expected);
    }
}

}  // namespace
