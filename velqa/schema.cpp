#include "velqa/schema.h"

namespace velqa {

const cddl::Schema& schema() {
    // A function-local static is initialised once, even with concurrent first callers.
    static const cddl::Schema compiled = cddl::Schema::compile(schema_text());
    return compiled;
}

void validate_cbor(std::span<const std::uint8_t> encoded) {
    schema().validate(encoded);
}

}  // namespace velqa
