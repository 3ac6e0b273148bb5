#pragma once
// Compiled form of a CDDL schema, shared by the parser and the matcher.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velqa/cbor_item.h"

namespace velqa::cddl {

using cbor::Int128;

struct Type;
struct Group;

struct Value {
    enum class Kind { INT, FLOAT, TEXT, BYTES } kind = Kind::INT;
    Int128 integer = 0;
    double real = 0.0;
    std::string data;
};

struct Type2 {
    enum class Kind { VALUE, NAME, PAREN, MAP, ARRAY, TAG, MAJOR, ANY } kind = Kind::ANY;
    Value value;                         // VALUE
    std::string name;                    // NAME
    int rule = -1;                       // NAME, once resolved
    std::unique_ptr<Type> inner;         // PAREN, TAG
    std::unique_ptr<Group> group;        // MAP, ARRAY
    int major = -1;                      // MAJOR, TAG (6)
    std::optional<std::uint64_t> minor;  // MAJOR: additional information; TAG: tag number
    int line = 0;
    int column = 0;
};

struct Type1 {
    enum class Op { NONE, RANGE_INCLUSIVE, RANGE_EXCLUSIVE, CONTROL } op = Op::NONE;
    Type2 target;
    Type2 controller;     // the range's upper end, or the control operator's argument
    std::string control;  // "size", "cbor", ...
    std::string text;     // source excerpt, for error texts
};

struct Type {
    std::vector<Type1> choices;
    std::string text;
};

struct MemberKey {
    enum class Kind { NONE, BAREWORD, VALUE, TYPE } kind = Kind::NONE;
    cbor::Item literal;           // BAREWORD (as text) and VALUE keys
    std::unique_ptr<Type1> type;  // TYPE keys
    bool cut = false;             // ':' keys and '^ =>'
    std::string text;
};

struct Entry {
    std::uint64_t min = 1;
    std::uint64_t max = 1;
    bool explicit_occurrence = false;
    MemberKey key;
    std::unique_ptr<Type> type;    // a type entry, unless group or group_rule is set
    std::unique_ptr<Group> group;  // a parenthesised group
    int group_rule = -1;           // a reference to a group rule, once resolved
    std::string text;
    int line = 0;
    int column = 0;
};

struct Group {
    std::vector<std::vector<Entry>> choices;
};

struct Rule {
    std::string name;
    bool is_group = false;
    bool from_prelude = false;
    std::unique_ptr<Type> type;
    std::unique_ptr<Group> group;
    int line = 0;
    int column = 0;
};

struct Rules {
    std::vector<Rule> rules;
    int root = 0;
};

inline constexpr std::uint64_t UNBOUNDED = std::numeric_limits<std::uint64_t>::max();

// The CBOR item a literal value stands for.
inline cbor::Item value_item(const Value& v) {
    cbor::Item item;
    switch (v.kind) {
        case Value::Kind::INT:
            item.kind = v.integer < 0 ? cbor::Item::Kind::NEGATIVE : cbor::Item::Kind::UNSIGNED;
            item.value = static_cast<std::uint64_t>(v.integer < 0 ? -1 - v.integer : v.integer);
            break;
        case Value::Kind::FLOAT:
            item.kind = cbor::Item::Kind::FLOAT;
            item.real = v.real;
            break;
        case Value::Kind::TEXT:
        case Value::Kind::BYTES:
            item.kind =
                v.kind == Value::Kind::TEXT ? cbor::Item::Kind::TEXT : cbor::Item::Kind::BYTES;
            item.data = v.data;
            break;
    }
    return item;
}

// Parses and resolves a schema (user rules first, then the prelude). Throws SchemaError.
std::unique_ptr<Rules> parse_rules(std::string_view text);

// Matches one decoded item against the root rule. Throws ValidationError.
void match_root(const Rules& rules, const cbor::Item& item);

}  // namespace velqa::cddl
