#pragma once
// A CDDL (RFC 8610) schema compiled from text, and validation of CBOR encodings against it.
// Covers what a protocol schema needs: type and group choices, maps, arrays, groups, occurrence
// indicators, the prelude types, literal values, ranges, tags, major types, and the control
// operators .size .cbor .cborseq .lt .le .gt .ge .eq .ne .default .and .within.
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velqa::cbor {
struct Item;
}

namespace velqa::cddl {

struct Rules;

// The schema text cannot be compiled; what() reads "line L, column C: problem".
class SchemaError : public std::runtime_error {
  public:
    SchemaError(int line, int column, const std::string& message);
    int line() const { return _line; }
    int column() const { return _column; }

  private:
    int _line;
    int _column;
};

// The data does not match the schema; what() names the place ("$.h[1]") and what was expected.
class ValidationError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Schema {
  public:
    // The first rule of the text is the root; it must be a type.
    static Schema compile(std::string_view text);

    Schema(Schema&&) noexcept;
    Schema& operator=(Schema&&) noexcept;
    ~Schema();

    // Throws ValidationError when `encoded` is not one CBOR item matching the root rule.
    void validate(std::span<const std::uint8_t> encoded) const;
    // The same for an item already decoded (by cbor::decode_item).
    void validate(const cbor::Item& item) const;

    const std::string& root_name() const;

  private:
    explicit Schema(std::unique_ptr<Rules> rules);
    std::unique_ptr<Rules> _rules;
};

}  // namespace velqa::cddl
