/*
 * Packs bytes into blocks that hold no zero and unpacks them again. Each block is a code byte, one
 * more than its count of data bytes, then those bytes; a code below 255 also implies a zero before
 * the next block.
 */
#include "velqa/velqa_c/cobs.h"

namespace velqa_c {

void cobs_encode(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out) {
    out.reserve(out.size() + data.size() + data.size() / 254 + 1);
    // The code is known only when the block closes, so a placeholder is patched later: 11 00 22
    // becomes 02 11 02 22.
    std::size_t code_at = out.size();
    out.push_back(0);
    std::uint8_t code = 1;
    for (std::uint8_t byte : data) {
        // A full block is closed only when more data follows, so 254 bytes cost one code byte.
        if (code == 0xFF) {
            out[code_at] = code;
            code_at = out.size();
            out.push_back(0);
            code = 1;
        }
        if (byte == 0) {
            out[code_at] = code;
            code_at = out.size();
            out.push_back(0);
            code = 1;
        } else {
            out.push_back(byte);
            ++code;
        }
    }
    out[code_at] = code;
}

bool cobs_decode(std::span<const std::uint8_t> encoded, std::vector<std::uint8_t>& out) {
    out.reserve(out.size() + encoded.size());
    std::size_t i = 0;
    const std::size_t n = encoded.size();
    while (i < n) {
        const std::uint8_t code = encoded[i++];
        if (code == 0) return false;
        const std::size_t run = code - 1u;
        if (run > n - i) return false;
        for (std::size_t k = 0; k < run; ++k) {
            if (encoded[i + k] == 0) return false;
        }
        out.insert(out.end(), encoded.begin() + static_cast<std::ptrdiff_t>(i),
                   encoded.begin() + static_cast<std::ptrdiff_t>(i + run));
        i += run;
        // A full block implies no zero, and the last block has no zero to restore.
        if (code != 0xFF && i < n) out.push_back(0);
    }
    return true;
}

}  // namespace velqa_c
