#pragma once
// Records a receiver hands out for what arrived from the peer.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <QCborValue>

namespace velqa {

struct PayloadResync {
    bool operator==(const PayloadResync&) const = default;
};
struct PayloadACK {
    int seq_num = 0;
    bool operator==(const PayloadACK&) const = default;
};
struct PayloadNAK {
    int seq_num = 0;
    bool operator==(const PayloadNAK&) const = default;
};
struct PayloadABORT {
    bool operator==(const PayloadABORT&) const = default;
};
struct PayloadCBOR {
    QCborValue decoded;
    bool valid = false;  // the encoding passed schema validation
    bool operator==(const PayloadCBOR& o) const { return valid == o.valid && decoded == o.decoded; }
};
struct PayloadBinary {
    std::vector<std::uint8_t> data;  // without the tag byte
    bool operator==(const PayloadBinary&) const = default;
};
struct PayloadRawData {
    std::vector<std::uint8_t> data;  // the whole payload, first byte included
    bool operator==(const PayloadRawData&) const = default;
};
struct PayloadPayloadSize {
    std::uint32_t max_payload = 0;
    bool operator==(const PayloadPayloadSize&) const = default;
};
struct PayloadPayloadSizeACK {
    std::uint32_t max_payload = 0;
    bool operator==(const PayloadPayloadSizeACK&) const = default;
};

// What an application receives as a payload.
using Payload = std::variant<PayloadResync, PayloadACK, PayloadNAK, PayloadABORT, PayloadCBOR,
                             PayloadBinary, PayloadRawData>;

// Everything receive_data can report: a Payload or one of the payload-size records.
using Received =
    std::variant<PayloadResync, PayloadACK, PayloadNAK, PayloadABORT, PayloadCBOR, PayloadBinary,
                 PayloadRawData, PayloadPayloadSize, PayloadPayloadSizeACK>;

// The Payload inside `received`, or nothing for the payload-size records.
std::optional<Payload> as_payload(const Received& received);

// Printable forms for logs: "PayloadACK(seq_num=3)", "PayloadBinary(data=02 ff ..., 300 bytes)".
std::string to_string(const Payload& payload);
std::string to_string(const Received& received);

}  // namespace velqa
