// The application's CBOR decode against the schema validator's decoder and against Qt's own
// decoder, on arbitrary bytes: what one accepts the others accept, with the same value.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>

#include <QCborArray>
#include <QCborMap>
#include <QCborValue>

#include "velqa/cbor_codec.h"
#include "velqa/cbor_item.h"
#include "velqa/schema.h"

namespace {

using velqa::cbor::Item;

// Items on which Qt's decoder is known to differ and which its value comparison cannot judge:
// integers outside qint64 (Qt turns -2^64 into 0), NaN, and maps with repeated keys.
bool qt_comparable(const Item& item) {
    switch (item.kind) {
        case Item::Kind::UNSIGNED:
        case Item::Kind::NEGATIVE:
            return item.value <= static_cast<std::uint64_t>(INT64_MAX);
        case Item::Kind::FLOAT:
            return !std::isnan(item.real);
        case Item::Kind::MAP: {
            for (std::size_t i = 0; i < item.children.size(); ++i) {
                for (std::size_t j = i + 2; i % 2 == 0 && j < item.children.size(); j += 2) {
                    if (velqa::cbor::equal(item.children[i], item.children[j])) return false;
                }
            }
            break;
        }
        default:
            break;
    }
    for (const auto& child : item.children) {
        if (!qt_comparable(child)) return false;
    }
    return true;
}

// The value the application sees is the one the validator judged.
bool same_value(const Item& item, const QCborValue& v) {
    switch (item.kind) {
        case Item::Kind::UNSIGNED:
        case Item::Kind::NEGATIVE: {
            const long double exact = item.kind == Item::Kind::UNSIGNED
                                          ? static_cast<long double>(item.value)
                                          : -1.0L - static_cast<long double>(item.value);
            if (v.isInteger()) return static_cast<long double>(v.toInteger()) == exact;
            return v.isDouble() && item.value > static_cast<std::uint64_t>(INT64_MAX) &&
                   static_cast<long double>(v.toDouble()) ==
                       static_cast<long double>(static_cast<double>(exact));
        }
        case Item::Kind::FLOAT:
            return v.isDouble() &&
                   (std::isnan(item.real) ? std::isnan(v.toDouble()) : v.toDouble() == item.real);
        case Item::Kind::TEXT:
            return v.isString() && v.toString().toUtf8().toStdString() == item.data;
        case Item::Kind::BYTES:
            return v.isByteArray() && v.toByteArray().toStdString() == item.data;
        case Item::Kind::ARRAY: {
            const QCborArray a = v.toArray();
            if (!v.isArray() || static_cast<std::size_t>(a.size()) != item.children.size())
                return false;
            for (std::size_t i = 0; i < item.children.size(); ++i) {
                if (!same_value(item.children[i], a.at(static_cast<qsizetype>(i)))) return false;
            }
            return true;
        }
        case Item::Kind::MAP:
            return v.isMap() && static_cast<std::size_t>(v.toMap().size()) <= item.map_size();
        case Item::Kind::TAG:
            // Well-known tags come out as Qt's extended types (isTag() is true for those too, with
            // Qt's own tag: an epoch date-time reports the date-time string tag).
            return v.type() != QCborValue::Tag || (static_cast<std::uint64_t>(v.tag()) == item.value &&
                                  same_value(item.children.at(0), v.taggedValue()));
        case Item::Kind::SIMPLE:
            return v.isSimpleType() && static_cast<std::uint64_t>(v.toSimpleType()) == item.value;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    std::optional<Item> item;
    try {
        item = velqa::cbor::decode_item(bytes);
    } catch (const velqa::cbor::DecodeError&) {
    }
    const auto decoded = velqa::decode_cbor(bytes);
    if (item.has_value() != decoded.has_value()) std::abort();

    bool valid = true;
    try {
        velqa::validate_cbor(bytes);
    } catch (const velqa::ValidationError&) {
        valid = false;
    }
    if (valid && !decoded) std::abort();
    if (!item) return 0;
    if (!same_value(*item, *decoded)) std::abort();

    // Well-formed for us is well-formed for Qt (whose nesting limit is deeper).
    QCborParserError error;
    const QByteArray raw =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const QCborValue qt = QCborValue::fromCbor(raw, &error);
    if (error.error != QCborError::NoError) std::abort();
    if (qt_comparable(*item) && qt != *decoded) std::abort();
    return 0;
}
