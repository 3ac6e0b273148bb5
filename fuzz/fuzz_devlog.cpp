// Arbitrary bytes as a device log and as hex text: the decoder must never fail, and every way of
// producing the text must agree.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "tools/devlog/hex.h"
#include "tools/devlog/log_decoder.h"
#include "tools/devlog/log_render.h"
#include "tools/devlog/log_text.h"

namespace {

namespace devlog = tandrel::devlog;

void check(bool condition) {
    if (!condition) std::abort();
}

// The text of the log fed in two pieces and then in pieces of `step` bytes.
std::string render_in_pieces(std::span<const std::uint8_t> log, std::size_t cut, std::size_t step) {
    std::string text;
    devlog::LogTextStream stream([&text](std::string_view piece) { text.append(piece); }, 64);
    stream.feed(log.first(cut));
    for (std::size_t from = cut; from < log.size(); from += step)
        stream.feed(log.subspan(from, std::min(step, log.size() - from)));
    stream.finish();
    return text;
}

void check_hex(std::string_view text) {
    try {
        const auto bytes = devlog::hex_to_bytes(text);
        std::string digits = devlog::bytes_to_str(bytes);
        std::erase(digits, ' ');
        std::string lower(text);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        check(digits == lower);
    } catch (const devlog::HexError&) {
        // Invalid text is expected most of the time; any other exception escapes and is a bug.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> log(data, size);
    const auto entries = devlog::decode_log(log);
    check(entries.size() <= size / devlog::RECORD_HEADER_SIZE + 1);
    const std::string text = devlog::log_to_string(entries);
    check(devlog::render_log(log) == text);
    const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    const std::size_t step = size < 2 ? 1 : 1 + data[1] % 16;
    check(render_in_pieces(log, cut, step) == text);

    check_hex(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
