#include "xmodem_receiver.h"

#include <chrono>

namespace tandrel::test {

using namespace std::chrono_literals;

std::uint16_t reference_crc16(std::span<const std::uint8_t> data) {
    std::uint16_t crc = 0;
    for (std::uint8_t b : data) {
        crc ^= static_cast<std::uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i) {
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<std::uint16_t>(crc << 1);
        }
    }
    return crc;
}

ReceiverLog receive_xmodem(PtyPeer& peer, const ReceiverScript& script) {
    ReceiverLog log;
    for (auto until = std::chrono::steady_clock::now() + script.deaf_for;
         std::chrono::steady_clock::now() < until;) {
        peer.read_byte(std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now()));
    }
    if (script.send_c) peer.send("C");
    int index = 0;
    std::set<int> naked;
    for (;;) {
        auto b = peer.read_byte(index == 0 ? script.first_wait : script.wait);
        if (!b) return log;
        if (*b == 0x04) {
            ++log.eots;
            log.ended = true;
            if (!script.answer_eot) continue;  // until the sender goes silent
            if (script.nak_eot || log.eots <= script.nak_eots) {
                peer.send("\x15");
                continue;
            }
            peer.send("\x06");
            return log;
        }
        if (*b == 0x18) {
            // CAN CAN: the sender gave up on this transfer.
            auto second = peer.read_byte(script.wait);
            if (second && *second == 0x18) {
                log.cancelled = true;
                log.ended = true;
                return log;
            }
            continue;
        }
        if (*b != 0x01) continue;
        auto rest = peer.read_exact(132, 2000ms);
        ++index;
        log.numbers.push_back(rest[0]);
        log.complements.push_back(rest[1]);
        std::span<const std::uint8_t> payload(rest.data() + 2, 128);
        std::uint16_t crc = static_cast<std::uint16_t>(rest[130] << 8 | rest[131]);
        if (script.on_block) script.on_block(index);
        if (index == script.unplug_at) {
            peer.unplug();
            log.ended = true;
            return log;
        }
        if (index == 1 && script.stale_c > 0) peer.send(std::string(script.stale_c, 'C'));
        if (index == script.garbage_at) {
            peer.send("X");
            continue;
        }
        if (crc != reference_crc16(payload)) {
            ++log.bad_crc;
            peer.send("\x15");
            --index;
            continue;
        }
        if (script.nak_always.count(index) ||
            (script.nak_once.count(index) && !naked.count(index))) {
            peer.send("\x15");
            naked.insert(index);
            --index;  // the same block comes again
            continue;
        }
        log.data.insert(log.data.end(), payload.begin(), payload.end());
        peer.send("\x06");
    }
}

}  // namespace tandrel::test
