// The bootloader client's reply handling, fed arbitrary bytes through an in-memory link: capture,
// ID and registration-code queries, version, purge, log dump, the output relay and an XMODEM
// transfer. Every operation answers or fails with a DeviceError; an image reported programmed went
// out whole, block by block in order, and was ended by an acknowledged EOT.
//
// Input: a byte choosing the operations, then replies, each a length byte and that many bytes; one
// reply arrives after each write of the client, and one when it waits and nothing is buffered.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/memory_link.h"
#include "tools/device/errors.h"
#include "tools/device/module_update.h"
#include "tools/device/utf8.h"
#include "tools/device/xmodem_crc.h"

namespace {

namespace device = tandrel::device;
using Bytes = std::vector<std::uint8_t>;

void check(bool condition) {
    if (!condition) std::abort();
}

class Replies {
  public:
    explicit Replies(std::span<const std::uint8_t> data) : _data(data) {}
    Bytes next() {
        if (_at >= _data.size()) return {};
        const std::size_t n = std::min<std::size_t>(_data[_at], _data.size() - _at - 1);
        Bytes out(_data.begin() + static_cast<std::ptrdiff_t>(_at + 1),
                  _data.begin() + static_cast<std::ptrdiff_t>(_at + 1 + n));
        _at += 1 + n;
        return out;
    }

  private:
    std::span<const std::uint8_t> _data;
    std::size_t _at = 0;
};

bool valid_text(const std::string& s) {
    return device::decode_utf8({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()},
                               device::Utf8Errors::DROP) == s;
}

// The image of the last transfer in the client's writes: blocks in order from 1, each with its
// complement and CRC, then EOT.
void check_transfer(const std::vector<Bytes>& writes, const std::string& image) {
    std::size_t start = writes.size();
    while (start > 0 && !(writes[start - 1].size() == 133 && writes[start - 1][1] == 1)) --start;
    check(start > 0);
    --start;
    std::string received;
    int expected = 1;
    for (std::size_t i = start; i < writes.size(); ++i) {
        const Bytes& w = writes[i];
        if (w.size() == 1 && w[0] == 0x04) break;
        check(w.size() == 133 && w[0] == 0x01 && w[2] == 0xFF - w[1]);
        const std::uint16_t crc = device::calc_crc(std::span(w).subspan(3, 128));
        check(w[131] == (crc >> 8) && w[132] == (crc & 0xFF));
        if (w[1] == static_cast<std::uint8_t>(expected - 1) && expected > 1) continue;  // resent
        check(w[1] == static_cast<std::uint8_t>(expected));
        received.append(w.begin() + 3, w.begin() + 131);
        ++expected;
    }
    check(writes.back().size() == 1 && writes.back()[0] == 0x04);
    check(received.size() >= image.size() && received.compare(0, image.size(), image) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t ops = data[0];
    Replies replies(std::span(data + 1, size - 1));
    std::vector<Bytes> writes;
    auto link = std::make_unique<tandrel::test::MemoryLink>(
        [&](std::span<const std::uint8_t> w) {
            writes.emplace_back(w.begin(), w.end());
            return replies.next();
        },
        [&] { return replies.next(); }, 64);

    device::ModuleUpdateEnvironment env;
    env.load_d2xx = [] { return std::shared_ptr<device::D2xx>(); };
    env.timing = {};
    env.timing.read_timeout = env.timing.port_poll = env.timing.capture_retry =
        env.timing.reset_pulse = env.timing.d2xx_retry = env.timing.command_pause =
            env.timing.update_retry = std::chrono::milliseconds(0);
    auto text_ok = [](std::string_view text, std::optional<std::string_view>) {
        check(valid_text(std::string(text)));
    };
    device::ZentrikModuleUpdate client(nullptr, nullptr, nullptr, text_ok, env);
    client.use_link(std::move(link));

    static const std::regex id(device::RE_PATTERN_MODULE_ID);
    static const std::regex regcode(device::RE_PATTERN_REGCODE);
    const std::string image(static_cast<std::size_t>(ops >> 5) * 61 + 1, 'I');
    try {
        if (ops & 1)
            client.capture_bootloader("memory", 115200, {.reset_kit = false, .reset_attempts = 3});
        if (ops & 2) {
            const std::string reply = client.get_id();
            check(std::regex_search(reply, id, std::regex_constants::match_continuous));
        }
        if (ops & 4) {
            const std::string reply = client.get_regcode();
            check(std::regex_search(reply, regcode, std::regex_constants::match_continuous));
        }
        if (ops & 8) check(valid_text(client.get_version()));
        if (ops & 16) {
            const std::string hex = client.read_log_dump(256);
            check(hex.size() <= 2 * 256 + device::MAX_LINE);
        }
        switch (ops >> 5) {
            case 0:
                client.purge_log(2);
                break;
            case 1:
                client.purge_log(std::nullopt);
                break;
            case 2:
                client.dump_debug_output();
                std::abort();  // ends only with the link
            default: {
                std::istringstream stream(image);
                client._update_stream("s", stream);
                check_transfer(writes, image);
            }
        }
    } catch (const device::DeviceError&) {
    }
    return 0;
}
