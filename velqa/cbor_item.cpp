/*
 * Parses CBOR bytes into a tree of Item values, and describes or compares such items. The decoder
 * moves one cursor through the input: read_item takes an initial byte, chooses a reader by its top
 * three bits and calls itself for nested content. One entry point accepts a single item and
 * rejects leftover bytes, the other repeats read_item until the input is used up. Malformed input
 * throws DecodeError with the cursor position in its message, which is why several checks move the
 * cursor back before they report.
 */
#include "velqa/cbor_item.h"

#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace velqa::cbor {
namespace {

// The low five bits of an initial byte: below 24 they are the argument itself, 24 to 27 announce
// an argument of 1, 2, 4 or 8 bytes, and 31 marks an indefinite length.
constexpr std::uint8_t AI_1_BYTE = 24;
constexpr std::uint8_t AI_8_BYTES = 27;
constexpr std::uint8_t AI_INDEFINITE = 31;
constexpr std::uint8_t BREAK = 0xFF;

// Layout: 1 sign bit, 5 exponent bits, 10 mantissa bits. Every half value fits a double exactly.
double half_to_double(std::uint16_t half) {
    const int exponent = (half >> 10) & 0x1F;
    const int mantissa = half & 0x3FF;
    double value;
    if (exponent == 0) {
        // Zero and subnormals have no implied leading bit: 0x0001 gives 2^-24.
        value = std::ldexp(mantissa, -24);
    } else if (exponent != 31) {
        // Adding 1024 restores the implied leading bit, and 25 is the exponent bias 15 plus the 10
        // mantissa bits. For 0x3C00 the exponent is 15, so the result is 1024 * 2^-10 = 1.
        value = std::ldexp(mantissa + 1024, exponent - 25);
    } else {
        value = mantissa == 0 ? INFINITY : NAN;
    }
    // The sign is applied last, so 0x8000 gives -0.0.
    return (half & 0x8000) ? -value : value;
}

// RFC 3629 UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const std::string& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Checked before the continuation bytes are read, so a sequence cut off by the end of the
        // string is rejected without reading past it.
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC starts with 0x2, goes to 0x82 and
            // ends as 0x20AC.
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // The smallest code point that needs a given length, indexed by that length. C0 80 decodes
        // to 0, which is below 0x80, so it is rejected as overlong.
        static constexpr std::uint32_t MIN_BY_LEN[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < MIN_BY_LEN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Makes one forward pass over bytes it does not own, so they must outlive it. After a DecodeError
// the cursor may have been moved back, so reading is not meant to go on.
class Decoder {
  public:
    Decoder(std::span<const std::uint8_t> data, std::size_t max_nesting)
        : _data(data), _max_nesting(max_nesting) {}

    bool at_end() const { return _pos == _data.size(); }
    std::size_t position() const { return _pos; }

    // The outermost item has nesting 0, so a limit of 2 allows two levels inside it.
    Item read_item(std::size_t nesting) {
        if (nesting > _max_nesting) error("nesting deeper than {} levels", _max_nesting);
        const std::size_t start = _pos;
        const std::uint8_t initial = take_byte();
        // The string and container readers consume a break where one may stand, so a break met
        // here is misplaced. BF 01 FF fails this way: the map has key 1, and the break comes where
        // its value should be.
        if (initial == BREAK) {
            _pos = start;
            error("unexpected break");
        }
        Item item;
        item.offset = start;
        item.ai = initial & 0x1F;
        // 0x83 splits into major type 4 and additional information 3, an array of three items.
        const int major = initial >> 5;
        switch (major) {
            case 0:
            case 1:
                // For negatives, value keeps the raw argument n of -1 - n: 0x20 has value 0 and
                // means -1.
                item.kind = major == 0 ? Item::Kind::UNSIGNED : Item::Kind::NEGATIVE;
                item.value = read_argument(item.ai, start);
                break;
            case 2:
            case 3:
                item.kind = major == 2 ? Item::Kind::BYTES : Item::Kind::TEXT;
                read_string(item, major, start);
                if (item.kind == Item::Kind::TEXT && !valid_utf8(item.data)) {
                    // The cursor is already past the string; going back makes the message name the
                    // byte where the item starts.
                    _pos = start;
                    error("text string is not valid UTF-8");
                }
                break;
            case 4:
                item.kind = Item::Kind::ARRAY;
                read_container(item, 1, nesting, start);
                break;
            case 5:
                item.kind = Item::Kind::MAP;
                read_container(item, 2, nesting, start);
                break;
            case 6:
                item.kind = Item::Kind::TAG;
                item.value = read_argument(item.ai, start);
                item.children.push_back(read_item(nesting + 1));
                break;
            default:
                read_simple(item, start);
                break;
        }
        return item;
    }

  private:
    template <typename... Args>
    [[noreturn]] void error(fmt::format_string<Args...> format, Args&&... args) {
        // The position is read at the moment of the throw, so a caller that wants another byte
        // named must set _pos first.
        throw DecodeError(
            fmt::format("{} at byte {}", fmt::format(format, std::forward<Args>(args)...), _pos));
    }

    std::uint8_t take_byte() {
        if (_pos >= _data.size()) error("data ends inside an item");
        return _data[_pos++];
    }

    std::uint64_t take_be(std::size_t count) {
        // Comparing with the bytes left avoids computing _pos + count, and nothing is consumed
        // when the data is too short.
        if (_data.size() - _pos < count) error("data ends inside an item");
        std::uint64_t v = 0;
        // The first byte is the most significant: 01 02 gives 258.
        for (std::size_t i = 0; i < count; ++i) v = (v << 8) | _data[_pos++];
        return v;
    }

    std::uint64_t read_argument(std::uint8_t ai, std::size_t start) {
        if (ai < AI_1_BYTE) return ai;
        // The shift turns 24, 25, 26, 27 into 1, 2, 4, 8 bytes. A small number in a longer form is
        // accepted, so 18 05 reads as 5.
        if (ai <= AI_8_BYTES) return take_be(std::size_t{1} << (ai - AI_1_BYTE));
        // 28 to 30 end here, and so does 31 for integers and tags, which have no indefinite form.
        _pos = start;
        error("reserved additional information {}", ai);
    }

    void take_string_bytes(std::uint64_t length, std::string& out) {
        // The length can be as large as 2^64 - 1, so it is checked against the bytes left before
        // it is narrowed or added to _pos.
        if (length > _data.size() - _pos) error("string of {} bytes runs past the end", length);
        out.append(reinterpret_cast<const char*>(_data.data() + _pos),
                   static_cast<std::size_t>(length));
        _pos += static_cast<std::size_t>(length);
    }

    void read_string(Item& item, int major, std::size_t start) {
        if (item.ai != AI_INDEFINITE) {
            take_string_bytes(read_argument(item.ai, start), item.data);
            return;
        }
        for (;;) {
            const std::size_t chunk_start = _pos;
            const std::uint8_t initial = take_byte();
            if (initial == BREAK) return;
            // A chunk must be a definite-length string of the same major type. So 5F 41 01 42 02
            // 03 FF is accepted and yields the bytes 01 02 03.
            if ((initial >> 5) != major || (initial & 0x1F) == AI_INDEFINITE) {
                _pos = chunk_start;
                error("bad chunk in an indefinite-length string");
            }
            take_string_bytes(read_argument(initial & 0x1F, chunk_start), item.data);
        }
    }

    // An entry is one item for an array and two for a map. Children are stored flat, so a map of 3
    // entries has 6 children, while value holds 3.
    void read_container(Item& item, std::size_t per_entry, std::size_t nesting, std::size_t start) {
        if (item.ai == AI_INDEFINITE) {
            for (;;) {
                // A break is looked for only between whole entries. If the data ends first,
                // read_item throws, so the loop cannot run on.
                if (_pos < _data.size() && _data[_pos] == BREAK) {
                    ++_pos;
                    break;
                }
                for (std::size_t k = 0; k < per_entry; ++k) {
                    item.children.push_back(read_item(nesting + 1));
                }
            }
            item.value = item.children.size() / per_entry;
            return;
        }
        const std::uint64_t count = read_argument(item.ai, start);
        // Every item takes at least one byte: refuse counts the data cannot hold before allocating.
        const std::size_t remaining = _data.size() - _pos;
        // Dividing avoids an overflow in count * per_entry and keeps the products below in range.
        // With 5 bytes left, a map may claim 2 entries but not 3.
        if (count > remaining / per_entry)
            error("container of {} entries runs past the end", count);
        item.value = count;
        item.children.reserve(static_cast<std::size_t>(count) * per_entry);
        for (std::uint64_t i = 0; i < count * per_entry; ++i) {
            item.children.push_back(read_item(nesting + 1));
        }
    }

    void read_simple(Item& item, std::size_t start) {
        switch (item.ai) {
            case 25: {
                item.kind = Item::Kind::FLOAT;
                item.real = half_to_double(static_cast<std::uint16_t>(take_be(2)));
                return;
            }
            case 26: {
                item.kind = Item::Kind::FLOAT;
                const auto bits = static_cast<std::uint32_t>(take_be(4));
                float f;
                // take_be has already put the bits in numeric order, so copying them gives the
                // same float whatever the byte order of the machine.
                std::memcpy(&f, &bits, sizeof f);
                item.real = f;
                return;
            }
            case 27: {
                item.kind = Item::Kind::FLOAT;
                const std::uint64_t bits = take_be(8);
                std::memcpy(&item.real, &bits, sizeof item.real);
                return;
            }
            default:
                break;
        }
        item.kind = Item::Kind::SIMPLE;
        if (item.ai < AI_1_BYTE) {
            item.value = item.ai;
        } else if (item.ai == AI_1_BYTE) {
            item.value = take_byte();
            // Values below 24 have a one-byte form and 24 to 31 are reserved, so F8 18 is
            // malformed.
            if (item.value < 32) {
                _pos = start;
                error("simple value {} in two bytes", item.value);
            }
        } else {
            // Reached for 28 to 30. 31 would be the break byte, which read_item has already
            // refused.
            _pos = start;
            error("reserved additional information {}", item.ai);
        }
    }

    std::span<const std::uint8_t> _data;
    // Never exceeds _data.size(), which keeps the subtractions for the bytes left from wrapping.
    std::size_t _pos = 0;
    std::size_t _max_nesting;
};

std::string quoted_excerpt(const std::string& text) {
    // Counted in bytes: a text of 24 is shown whole, a text of 30 as its first 24 and "...".
    constexpr std::size_t MAX_SHOWN = 24;
    std::string shown = text.size() > MAX_SHOWN ? text.substr(0, MAX_SHOWN) + "..." : text;
    return fmt::format("\"{}\"", shown);
}

}  // namespace

Item decode_item(std::span<const std::uint8_t> encoded, std::size_t max_nesting) {
    Decoder decoder(encoded, max_nesting);
    Item item = decoder.read_item(0);
    // 01 02 is refused here, as one byte remains after the item. Empty input fails earlier, in
    // read_item.
    if (!decoder.at_end()) {
        throw DecodeError(fmt::format("{} bytes after the item at byte {}",
                                      encoded.size() - decoder.position(), decoder.position()));
    }
    return item;
}

std::vector<Item> decode_sequence(std::span<const std::uint8_t> encoded, std::size_t max_nesting) {
    // Empty input gives an empty vector. One malformed item throws, and the items read before it
    // are lost.
    Decoder decoder(encoded, max_nesting);
    std::vector<Item> items;
    while (!decoder.at_end()) items.push_back(decoder.read_item(0));
    return items;
}

std::string describe(const Item& item) {
    switch (item.kind) {
        case Item::Kind::UNSIGNED:
            return fmt::format("unsigned integer {}", item.value);
        case Item::Kind::NEGATIVE:
            // Adding 1 to UINT64_MAX would wrap to 0, so this one value is spelled out.
            return item.value == UINT64_MAX ? std::string("negative integer -18446744073709551616")
                                            : fmt::format("negative integer -{}", item.value + 1);
        case Item::Kind::BYTES:
            return fmt::format("byte string of {} bytes", item.data.size());
        case Item::Kind::TEXT:
            return "text string " + quoted_excerpt(item.data);
        case Item::Kind::ARRAY:
            return fmt::format("array of {} items", item.children.size());
        case Item::Kind::MAP:
            return fmt::format("map of {} entries", item.map_size());
        case Item::Kind::TAG:
            return fmt::format("tag {}", item.value);
        case Item::Kind::FLOAT:
            return fmt::format("float {}", item.real);
        case Item::Kind::SIMPLE:
            switch (item.value) {
                case 20:
                    return "false";
                case 21:
                    return "true";
                case 22:
                    return "null";
                case 23:
                    return "undefined";
                default:
                    return fmt::format("simple value {}", item.value);
            }
    }
    return "item";
}

// Compares content, not encoding: 05 and 18 05 are equal. Kinds must match, so integer 1 differs
// from float 1.0.
bool equal(const Item& a, const Item& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Item::Kind::FLOAT:
            // By the usual floating-point rules NaN differs from itself, and 0.0 equals -0.0.
            return a.real == b.real;
        case Item::Kind::BYTES:
        case Item::Kind::TEXT:
            return a.data == b.data;
        case Item::Kind::ARRAY:
        case Item::Kind::MAP:
        case Item::Kind::TAG:
            if (a.kind == Item::Kind::TAG && a.value != b.value) return false;
            if (a.children.size() != b.children.size()) return false;
            // Children are compared by position, so two maps with the same entries in a different
            // order are not equal.
            for (std::size_t i = 0; i < a.children.size(); ++i) {
                if (!equal(a.children[i], b.children[i])) return false;
            }
            return true;
        default:
            return a.value == b.value;
    }
}

}  // namespace velqa::cbor
