// Arbitrary bytes from a device as text: both decodings give valid UTF-8, keep valid text as it
// is, and a relay that holds back a cut-short character loses nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "tools/device/utf8.h"

namespace {

using tandrel::device::decode_utf8;
using tandrel::device::Utf8Errors;

void check(bool condition) {
    if (!condition) std::abort();
}

// Strict UTF-8 (RFC 3629): shortest forms only, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::span<const std::uint8_t> s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::uint8_t c = s[i];
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3, cp = c & 0x07;
        } else {
            return false;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            if (i + k >= s.size() || (s[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (s[i + k] & 0x3F);
        }
        static constexpr std::uint32_t MIN[] = {0, 0x80, 0x800, 0x10000};
        if (cp < MIN[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    const std::string replaced = decode_utf8(in, Utf8Errors::REPLACE);
    const std::string dropped = decode_utf8(in, Utf8Errors::DROP);
    check(valid_utf8(bytes_of(replaced)));
    check(valid_utf8(bytes_of(dropped)));
    check(dropped.size() <= size);
    if (valid_utf8(in)) {
        const std::string same(reinterpret_cast<const char*>(data), size);
        check(replaced == same && dropped == same);
        check(tandrel::device::incomplete_utf8_tail(in) == 0);
    }
    // Held back, then completed by what follows: the same text as all at once.
    const std::size_t tail = tandrel::device::incomplete_utf8_tail(in);
    check(tail <= 3 && tail <= size);
    if (size > 0) {
        const std::size_t cut = data[0] % (size + 1);
        const auto first = in.first(cut);
        const std::size_t keep = tandrel::device::incomplete_utf8_tail(first);
        const std::string piecewise = decode_utf8(first.first(cut - keep), Utf8Errors::DROP) +
                                      decode_utf8(in.subspan(cut - keep), Utf8Errors::DROP);
        check(piecewise == dropped);
    }
    return 0;
}
