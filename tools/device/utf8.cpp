#include "tools/device/utf8.h"

namespace tandrel::device {

namespace {

// The sequence starting at `pos`: its length when valid, else the length of its maximal invalid
// subpart (which is what one replacement character stands for).
struct Scan {
    std::size_t length;
    bool valid;
    bool truncated;  // valid so far, ended by the input
};

Scan scan(std::span<const std::uint8_t> b, std::size_t pos) {
    const std::uint8_t lead = b[pos];
    if (lead < 0x80) return {1, true, false};
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;  // overlong
        if (lead == 0xED) hi = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;  // overlong
        if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return {1, false, false};
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        if (pos + i >= b.size()) return {i, false, true};
        std::uint8_t c = b[pos + i];
        bool ok = i == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) return {i, false, false};
    }
    return {need + 1, true, false};
}

}  // namespace

std::string decode_utf8(std::span<const std::uint8_t> bytes, Utf8Errors errors) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        Scan s = scan(bytes, pos);
        if (s.valid) {
            out.append(reinterpret_cast<const char*>(bytes.data() + pos), s.length);
        } else if (errors == Utf8Errors::REPLACE) {
            out += "\xEF\xBF\xBD";
        }
        pos += s.length;
    }
    return out;
}

std::size_t incomplete_utf8_tail(std::span<const std::uint8_t> bytes) {
    std::size_t start = bytes.size() > 3 ? bytes.size() - 3 : 0;
    for (std::size_t pos = start; pos < bytes.size(); ++pos) {
        if ((bytes[pos] & 0xC0) == 0x80) continue;  // continuation byte: not a start
        Scan s = scan(bytes, pos);
        if (s.truncated) return bytes.size() - pos;
    }
    return 0;
}

}  // namespace tandrel::device
