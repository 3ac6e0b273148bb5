/*
 * Plays the receiving side of an XMODEM transfer over a PtyPeer, with faults chosen by a script.
 * Each block is collected whole before sim::XmodemReceiver sees it, so the script can answer in
 * its place or unplug the line. Otherwise the receiver's replies gather in a shared buffer that is
 * flushed to the peer after each step. The log records what arrived and how the transfer ended.
 */
#include "xmodem_receiver.h"

#include <algorithm>
#include <chrono>

#include "sim/xmodem_receiver.h"
#include "tools/device/xmodem_crc.h"

namespace tandrel::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using sim::XmodemReceiver;

namespace {

std::chrono::milliseconds left_until(Clock::time_point t) {
    // Rounds up, so 0.4 ms left becomes a 1 ms wait and not a busy loop of zero waits. A time
    // already past gives 0.
    return std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()));
}

bool crc_matches(std::span<const std::uint8_t> block) {
    // The CRC follows the three header bytes and the data, high byte first: 0x12 then 0x34 gives
    // 0x1234.
    std::uint16_t crc = static_cast<std::uint16_t>(block[131] << 8 | block[132]);
    return device::calc_crc(block.subspan(3, XmodemReceiver::DATA_SIZE)) == crc;
}

}  // namespace

ReceiverLog receive_xmodem(PtyPeer& peer, const ReceiverScript& script) {
    ReceiverLog log;
    for (auto until = Clock::now() + script.deaf_for; Clock::now() < until;) {
        // Bytes read while deaf get no answer and skip the log, but the peer's transcript still
        // has them.
        peer.read_byte(left_until(until));
    }
    std::vector<std::uint8_t> out;
    auto flush = [&] {
        if (!out.empty()) peer.send(out);
        out.clear();
    };
    XmodemReceiver rx({.no_c = !script.send_c}, Clock::now(), out);
    flush();
    auto done = [&] {
        log.data = rx.data();
        return log;
    };

    // Counts blocks from 1. A refused block takes its number back, so its repeat meets the same
    // script entry.
    int index = 0;
    std::set<int> naked;
    auto last_byte = Clock::now();
    for (;;) {
        // Wake for the receiver's own timers (its repeated "C") as well as for the silence that
        // ends the script.
        auto silent_at = last_byte + (index == 0 ? script.first_wait : script.wait);
        auto wake = std::min(silent_at, rx.next_deadline().value_or(silent_at));
        auto b = peer.read_byte(left_until(wake));
        if (!b) {
            // Waking for the receiver's timer is not silence: only reaching silent_at or a
            // finishing peer ends the transfer here.
            if (Clock::now() >= silent_at || peer.finishing()) return done();
            rx.advance(Clock::now(), out);
            flush();
            continue;
        }
        last_byte = Clock::now();
        if (*b == sim::EOT) {
            ++log.eots;
            log.ended = true;
            if (!script.answer_eot) continue;  // until the sender goes silent
            // With nak_eots at 2, the first two EOTs are refused and the third goes on to the
            // receiver.
            if (script.nak_eot || log.eots <= script.nak_eots) {
                peer.send("\x15");
                continue;
            }
        }
        if (*b != sim::SOH) {
            rx.receive(*b, last_byte, out);
            flush();
            if (rx.status() == XmodemReceiver::Status::RECEIVING) continue;
            // CAN CAN: the sender gave up on this transfer.
            log.cancelled = *b == sim::CAN;
            log.ended = true;
            return done();
        }
        std::vector<std::uint8_t> block{*b};
        auto rest = peer.read_exact(XmodemReceiver::BLOCK_SIZE - 1, 2000ms);
        block.insert(block.end(), rest.begin(), rest.end());
        ++index;
        log.numbers.push_back(block[1]);
        log.complements.push_back(block[2]);
        if (script.on_block) script.on_block(index);
        if (index == script.unplug_at) {
            peer.unplug();
            log.ended = true;
            return done();
        }
        if (index == 1 && script.stale_c > 0) peer.send(std::string(script.stale_c, 'C'));
        if (index == script.garbage_at) {
            peer.send("X");
            // The index is kept here, so with garbage_at at 2 a repeat counts as block 3 and is
            // not answered with garbage again.
            continue;
        }
        bool good = crc_matches(block);
        // The receiver never sees a block refused here, so it still expects that number. nak_once
        // lets the repeat through, while nak_always refuses every one.
        if (good && (script.nak_always.count(index) ||
                     (script.nak_once.count(index) && !naked.count(index)))) {
            peer.send("\x15");
            naked.insert(index);
            --index;  // the same block comes again
            continue;
        }
        // A block with a bad CRC is passed on too, so the refusal is the receiver's own.
        for (std::uint8_t byte : block) rx.receive(byte, last_byte, out);
        flush();
        if (!good) {
            ++log.bad_crc;
            --index;
        }
        if (rx.status() != XmodemReceiver::Status::RECEIVING) {
            log.ended = true;
            return done();
        }
    }
}

}  // namespace tandrel::test
