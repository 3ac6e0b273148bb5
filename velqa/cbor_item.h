#pragma once
// A CBOR data item decoded exactly as encoded: integer kinds, float widths, tags and simple values
// stay as they are on the wire, which is what schema validation needs.
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace velqa::cbor {

__extension__ typedef __int128 Int128;

struct Item {
    enum class Kind : std::uint8_t {
        UNSIGNED,
        NEGATIVE,
        BYTES,
        TEXT,
        ARRAY,
        MAP,
        TAG,
        SIMPLE,
        FLOAT
    };

    Kind kind = Kind::UNSIGNED;
    // Additional information of the head (for floats: 25, 26 or 27 by width).
    std::uint8_t ai = 0;
    // UNSIGNED: the value; NEGATIVE: n for the value -1 - n; TAG: the tag number;
    // SIMPLE: the simple value (20 false, 21 true, 22 null, 23 undefined).
    std::uint64_t value = 0;
    double real = 0.0;           // FLOAT
    std::string data;            // BYTES, TEXT (UTF-8, checked)
    std::vector<Item> children;  // ARRAY: items; MAP: key, value, key, value...; TAG: content
    std::size_t offset = 0;      // position of the head in the encoding

    bool is_int() const { return kind == Kind::UNSIGNED || kind == Kind::NEGATIVE; }
    Int128 int_value() const {
        return kind == Kind::NEGATIVE ? -1 - static_cast<Int128>(value)
                                      : static_cast<Int128>(value);
    }
    std::size_t map_size() const { return children.size() / 2; }
};

// Not well-formed CBOR; the text says what and at which byte.
class DecodeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t MAX_NESTING = 128;

// Exactly one data item filling `encoded`; trailing bytes are an error.
Item decode_item(std::span<const std::uint8_t> encoded, std::size_t max_nesting = MAX_NESTING);

// Zero or more consecutive data items (a CBOR sequence).
std::vector<Item> decode_sequence(std::span<const std::uint8_t> encoded,
                                  std::size_t max_nesting = MAX_NESTING);

// Short human description for error texts: "unsigned integer 5", "byte string of 31 bytes".
std::string describe(const Item& item);

// Structural equality of two items (same kind and same value; floats by value).
bool equal(const Item& a, const Item& b);

}  // namespace velqa::cbor
