/*
 * Turns received records into log text and narrows a Received to the Payload an application gets.
 * Both to_string() overloads visit their variant with the same Printer, so a record reads alike
 * whichever variant holds it. as_payload() carries the record across, except for the two
 * payload-size records, which Payload cannot hold.
 */
#include "velqa/payloads.h"

#include <fmt/format.h>

namespace velqa {
namespace {

// Shows at most 32 bytes but the full count, so a long payload cannot flood a log: 02 ff gives
// "[02 ff] (2 bytes)", while 300 bytes give 32 pairs, " ..." and "(300 bytes)".
std::string bytes_text(const std::vector<std::uint8_t>& data) {
    constexpr std::size_t MAX_SHOWN = 32;
    std::string out;
    for (std::size_t i = 0; i < data.size() && i < MAX_SHOWN; ++i) {
        if (i) out += ' ';
        out += fmt::format("{:02x}", data[i]);
    }
    if (data.size() > MAX_SHOWN) out += " ...";
    return fmt::format("[{}] ({} bytes)", out, data.size());
}

// std::visit must be able to call this for each alternative, so a record type added to Received
// without an overload here stops the build.
struct Printer {
    std::string operator()(const PayloadResync&) const { return "PayloadResync()"; }
    std::string operator()(const PayloadACK& p) const {
        return fmt::format("PayloadACK(seq_num={})", p.seq_num);
    }
    std::string operator()(const PayloadNAK& p) const {
        return fmt::format("PayloadNAK(seq_num={})", p.seq_num);
    }
    std::string operator()(const PayloadABORT&) const { return "PayloadABORT()"; }
    std::string operator()(const PayloadCBOR& p) const {
        return fmt::format("PayloadCBOR(decoded={}, valid={})",
                           p.decoded.toDiagnosticNotation().toStdString(), p.valid);
    }
    std::string operator()(const PayloadBinary& p) const {
        return "PayloadBinary(data=" + bytes_text(p.data) + ")";
    }
    std::string operator()(const PayloadRawData& p) const {
        return "PayloadRawData(data=" + bytes_text(p.data) + ")";
    }
    std::string operator()(const PayloadPayloadSize& p) const {
        return fmt::format("PayloadPayloadSize(max_payload={})", p.max_payload);
    }
    std::string operator()(const PayloadPayloadSizeACK& p) const {
        return fmt::format("PayloadPayloadSizeACK(max_payload={})", p.max_payload);
    }
};

}  // namespace

std::optional<Payload> as_payload(const Received& received) {
    return std::visit(
        [](const auto& r) -> std::optional<Payload> {
            using T = std::decay_t<decltype(r)>;
            // This has to be if constexpr: an ordinary branch would still compile Payload(r) for
            // the two types that Payload has no alternative for.
            if constexpr (std::is_same_v<T, PayloadPayloadSize> ||
                          std::is_same_v<T, PayloadPayloadSizeACK>) {
                return std::nullopt;
            } else {
                return Payload(r);
            }
        },
        received);
}

std::string to_string(const Payload& payload) {
    return std::visit(Printer{}, payload);
}
std::string to_string(const Received& received) {
    return std::visit(Printer{}, received);
}

}  // namespace velqa
