/*
 * Ties compiling and matching together: schema text goes through parse_rules into a Rules object
 * that the Schema owns, and both validate overloads end in match_root, the encoded one after
 * decoding its bytes.
 */
#include "velqa/cddl.h"

#include "velqa/cbor_item.h"
#include "velqa/cddl_ast.h"

namespace velqa::cddl {

Schema::Schema(std::unique_ptr<Rules> rules) : _rules(std::move(rules)) {}
Schema::Schema(Schema&&) noexcept = default;
Schema& Schema::operator=(Schema&&) noexcept = default;
// Defined here, where Rules is complete, because unique_ptr cannot delete the type the header only
// declares.
Schema::~Schema() = default;

Schema Schema::compile(std::string_view text) {
    return Schema(parse_rules(text));
}

void Schema::validate(std::span<const std::uint8_t> encoded) const {
    cbor::Item item;
    try {
        item = cbor::decode_item(encoded);
    } catch (const cbor::DecodeError& e) {
        throw ValidationError(std::string("not valid CBOR: ") + e.what());
    }
    validate(item);
}

void Schema::validate(const cbor::Item& item) const {
    match_root(*_rules, item);
}

const std::string& Schema::root_name() const {
    return _rules->rules[static_cast<std::size_t>(_rules->root)].name;
}

}  // namespace velqa::cddl
