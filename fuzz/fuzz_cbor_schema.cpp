// The CBOR side of payload handling on arbitrary bytes: schema validation, the exact item
// decoder and Qt's decoder used for received payloads. An input starting with ';' is instead
// taken as CDDL text for the schema compiler.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "velqa/cbor_codec.h"
#include "velqa/cbor_item.h"
#include "velqa/cddl.h"
#include "velqa/schema.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (size > 0 && data[0] == ';') {
        try {
            const auto schema = velqa::cddl::Schema::compile(
                std::string_view(reinterpret_cast<const char*>(data), size));
            static const std::uint8_t samples[][4] = {{0x00}, {0xA0}, {0x80}, {0x61, 0x61}};
            for (const auto& s : samples) {
                try {
                    schema.validate(std::span(s, s[0] == 0x61 ? 2 : 1));
                } catch (const velqa::ValidationError&) {
                }
            }
        } catch (const velqa::cddl::SchemaError&) {
        }
        return 0;
    }

    bool valid = true;
    try {
        velqa::validate_cbor(bytes);
    } catch (const velqa::ValidationError&) {
        valid = false;
    }
    bool well_formed = true;
    try {
        (void)velqa::cbor::decode_item(bytes);
    } catch (const velqa::cbor::DecodeError&) {
        well_formed = false;
    }
    if (valid && !well_formed) std::abort();
    (void)velqa::decode_cbor(bytes);
    return 0;
}
