#pragma once
// The protocol's CBOR schema, "velqa.cddl", compiled into the library.
#include <cstdint>
#include <span>
#include <string_view>

#include "velqa/cddl.h"

namespace velqa {

using ValidationError = cddl::ValidationError;

// The text of velqa.cddl.
std::string_view schema_text();

// The compiled schema; compiled on first use and shared by the whole process (thread-safe).
const cddl::Schema& schema();

// Throws ValidationError when `encoded` is not one CBOR item the schema accepts.
void validate_cbor(std::span<const std::uint8_t> encoded);

}  // namespace velqa
