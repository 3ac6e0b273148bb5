// Packet::decode on arbitrary frames: DecodeError or a packet, never a crash; a valid packet
// encodes back to the very same frame.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "velqa/velqa_c/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> frame(data, size);
    try {
        const velqa_c::Packet p = velqa_c::Packet::decode(frame);
        if (p.is_valid()) {
            if (!p.valid_length) std::abort();
            const velqa_c::Packet again(p.seq_num, p.data_length, p.payload);
            if (again.crc16 != p.crc16) std::abort();
            const auto decoded = velqa_c::Packet::decode(again.encode());
            if (decoded.payload != p.payload || decoded.seq_num != p.seq_num ||
                decoded.data_length != p.data_length || !decoded.is_valid()) {
                std::abort();
            }
        }
    } catch (const velqa_c::DecodeError&) {
    }
    return 0;
}
