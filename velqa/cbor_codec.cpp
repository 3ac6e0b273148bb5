#include "velqa/cbor_codec.h"

#include <QCborArray>
#include <QCborMap>
#include <QCborStreamWriter>
#include <QDateTime>

#include "velqa/cbor_item.h"
#include "velqa/errors.h"

namespace velqa {
namespace {

// Bounds the recursion of write and so its stack use. The outermost value is level 0, so level
// 1024 is still written and level 1025 throws. Tags count as a level, like arrays and maps.
constexpr int MAX_ENCODE_NESTING = 1024;

// A time-of-day part ending in "Z" or an offset carries its zone; otherwise it is local (naive).
bool has_zone(const QString& text) {
    // Only the text after the T is searched, because the hyphens of a date such as 2024-05-01
    // would pass for a negative offset.
    const qsizetype t = text.indexOf(QLatin1Char('T'));
    if (t < 0) return false;
    const QStringView time = QStringView(text).mid(t + 1);
    return time.endsWith(QLatin1Char('Z')) || time.endsWith(QLatin1Char('z')) ||
           time.contains(QLatin1Char('+')) || time.contains(QLatin1Char('-'));
}

void write_epoch(QCborStreamWriter& writer, const QCborValue& value) {
    const QString text = value.taggedValue().toString();
    // Without the added Z, Qt would read the text as local time and the encoded number would
    // depend on the machine's time zone.
    const QDateTime dt =
        QDateTime::fromString(has_zone(text) ? text : text + QLatin1Char('Z'), Qt::ISODateWithMs);
    if (!dt.isValid()) throw ValueError("Invalid date-time value: " + text.toStdString());
    const qint64 ms = dt.toMSecsSinceEpoch();
    writer.append(QCborKnownTags::UnixTime_t);
    // 2000 ms is written as the integer 2, 1500 ms as the double 1.5. Times before 1970 work
    // alike: -1500 leaves a remainder of -500 and becomes -1.5.
    if (ms % 1000 == 0) {
        writer.append(ms / 1000);
    } else {
        writer.append(static_cast<double>(ms) / 1000.0);
    }
}

void write(QCborStreamWriter& writer, const QCborValue& value, int nesting) {
    if (nesting > MAX_ENCODE_NESTING) throw ValueError("CBOR value nested too deeply");
    // Must come before the switch, which has no case for these types and would throw for them in
    // its default branch.
    if (value.isSimpleType()) {  // false, true, null, undefined and the other simple values
        writer.append(value.toSimpleType());
        return;
    }
    switch (value.type()) {
        case QCborValue::Integer:
            writer.append(value.toInteger());
            return;
        case QCborValue::ByteArray:
            writer.append(value.toByteArray());
            return;
        case QCborValue::String:
            writer.append(value.toString());
            return;
        case QCborValue::Array: {
            const QCborArray array = value.toArray();
            // The length is announced up front, so exactly that many items have to follow before
            // endArray.
            writer.startArray(static_cast<quint64>(array.size()));
            for (const QCborValue& item : array) write(writer, item, nesting + 1);
            writer.endArray();
            return;
        }
        case QCborValue::Map: {
            const QCborMap map = value.toMap();
            // The size counts pairs, not items: a map of size 2 is followed by four items, key
            // before value.
            writer.startMap(static_cast<quint64>(map.size()));
            for (auto it = map.cbegin(); it != map.cend(); ++it) {
                write(writer, it.key(), nesting + 1);
                write(writer, it.value(), nesting + 1);
            }
            writer.endMap();
            return;
        }
        case QCborValue::Double:
            writer.append(value.toDouble());
            return;
        case QCborValue::DateTime:
            write_epoch(writer, value);
            return;
        // Qt holds these extended types as a tag around a plain value, so writing both parts
        // reproduces them. Date-times have their own case because their content is changed from
        // text to a number.
        case QCborValue::Tag:
        case QCborValue::Url:
        case QCborValue::RegularExpression:
        case QCborValue::Uuid:
            writer.append(value.tag());
            write(writer, value.taggedValue(), nesting + 1);
            return;
        case QCborValue::Invalid:
        default:
            throw ValueError("Invalid CBOR value cannot be encoded");
    }
}

// Integers outside qint64 become doubles, as QCborValue itself stores them; the sign is kept
// (Qt's own decoder turns -2^64 into 0).
QCborValue integer_value(const cbor::Item& item) {
    constexpr auto MAX = static_cast<std::uint64_t>(INT64_MAX);
    if (item.kind == cbor::Item::Kind::UNSIGNED) {
        return item.value <= MAX ? QCborValue(static_cast<qint64>(item.value))
                                 : QCborValue(static_cast<double>(item.value));
    }
    if (item.value <= MAX) return QCborValue(-1 - static_cast<qint64>(item.value));
    // -1 - v is -(v + 1): one rounding of the exact value (v + 1 wraps only for 2^64 - 1, whose
    // result -2^64 is exact).
    if (item.value == UINT64_MAX) return QCborValue(-0x1p64);
    return QCborValue(-static_cast<double>(item.value + 1));
}

}  // namespace

// Recurses once per nesting level without a limit of its own; for received data the decoder has
// already bounded the depth.
QCborValue to_qcbor(const cbor::Item& item) {
    using Kind = cbor::Item::Kind;
    switch (item.kind) {
        case Kind::UNSIGNED:
        case Kind::NEGATIVE:
            return integer_value(item);
        case Kind::BYTES:
            return QByteArray(item.data.data(), static_cast<qsizetype>(item.data.size()));
        case Kind::TEXT:
            // The decoder has already rejected invalid UTF-8, so no replacement characters appear
            // for items it produced.
            return QString::fromUtf8(item.data.data(), static_cast<qsizetype>(item.data.size()));
        case Kind::ARRAY: {
            QCborArray array;
            for (const auto& child : item.children) array.append(to_qcbor(child));
            return array;
        }
        case Kind::MAP: {
            QCborMap map;
            // Children alternate key, value, key, value. Inserting a key that is already there
            // overwrites its value, so of two equal keys the later one wins.
            for (std::size_t i = 0; i + 1 < item.children.size(); i += 2) {
                map.insert(to_qcbor(item.children[i]), to_qcbor(item.children[i + 1]));
            }
            return map;
        }
        case Kind::TAG:
            // The tag constructor gives the extended types (date-time, URL, UUID) as Qt's decoder.
            return QCborValue(static_cast<QCborTag>(item.value), to_qcbor(item.children.at(0)));
        case Kind::FLOAT:
            return QCborValue(item.real);
        case Kind::SIMPLE:
            return QCborValue(static_cast<QCborSimpleType>(item.value));
    }
    return {};
}

std::vector<std::uint8_t> encode_cbor(const QCborValue& value) {
    QByteArray out;
    // The writer appends to out through the pointer, so out has to outlive it. When write throws,
    // the partial bytes are dropped with out.
    QCborStreamWriter writer(&out);
    write(writer, value, 0);
    return {out.begin(), out.end()};
}

std::optional<QCborValue> decode_cbor(std::span<const std::uint8_t> encoded) {
    // The schema validator's decoder, so what the application receives and what was validated
    // can never disagree on well-formedness, nesting depth or an integer's value.
    try {
        // Only DecodeError becomes nullopt; other exceptions, such as a failed allocation, reach
        // the caller.
        return to_qcbor(cbor::decode_item(encoded));
    } catch (const cbor::DecodeError&) {
        return std::nullopt;
    }
}

}  // namespace velqa
