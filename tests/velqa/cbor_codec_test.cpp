#include <gtest/gtest.h>

#include <QCborArray>
#include <QCborMap>
#include <QDateTime>

#include "velqa/cbor_codec.h"
#include "velqa/errors.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(const char* text) {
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
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, QCborValue(QCborMap{{QStringLiteral("s"), 5}}));
    EXPECT_FALSE(velqa::decode_cbor(hex("a16173")));
    EXPECT_FALSE(velqa::decode_cbor(hex("0101")));
    EXPECT_FALSE(velqa::decode_cbor({}));
}

}  // namespace
