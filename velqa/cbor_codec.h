#pragma once
// CBOR encoding of application objects and decoding of received payloads.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <QCborValue>

namespace velqa {

namespace cbor {
struct Item;
}

// Encodes `value` as one CBOR item. Date-times are written as epoch timestamps (tag 1: an
// integer for whole seconds, a float otherwise); a date-time without a time zone is taken as UTC.
// Map order is kept. Throws ValueError for values with no encoding (invalid values or dates).
std::vector<std::uint8_t> encode_cbor(const QCborValue& value);

// Decodes `encoded` as exactly one CBOR item with the same decoder the schema validation uses;
// nothing when it is not well-formed, nested too deeply or has bytes left over. Integers outside
// the 64-bit signed range come out as doubles of the same value.
std::optional<QCborValue> decode_cbor(std::span<const std::uint8_t> encoded);

// An item of that decoder as a Qt value (integers past 64-bit signed as doubles, as above).
QCborValue to_qcbor(const cbor::Item& item);

}  // namespace velqa
