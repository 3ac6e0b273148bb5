#pragma once
// The simulator's XMODEM-CRC receiver on the peer thread, with faults to order: the script may
// answer a block or an EOT itself (NAK, garbage, silence, a hang-up) before the receiver sees it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "pty_peer.h"

namespace tandrel::test {

struct ReceiverScript {
    bool send_c = true;
    // Drops whatever arrives for this long before asking for blocks (a receiver still starting).
    std::chrono::milliseconds deaf_for{0};
    std::set<int> nak_once;    // sequence indexes (1 = first block) answered NAK the first time
    std::set<int> nak_always;  // answered NAK every time
    int garbage_at = 0;        // this block is answered with 'X'
    int stale_c = 0;           // "C"s sent before the answer to the first block
    int unplug_at = 0;         // hang up instead of answering this block
    bool nak_eot = false;      // every EOT is answered NAK
    int nak_eots = 0;          // the first this many EOTs are answered NAK, the next ACK
    bool answer_eot = true;    // false: EOTs are counted but never answered
    // Silence that ends the receiver: before the first block (the command reply lines come
    // first), and between blocks.
    std::chrono::milliseconds first_wait{5000};
    std::chrono::milliseconds wait{1000};
    // Called with each block's sequence index before it is answered.
    std::function<void(int)> on_block;
};

struct ReceiverLog {
    std::vector<std::uint8_t> data;  // payload of the accepted blocks, padding included
    std::vector<int> numbers;        // block number byte of every block received
    std::vector<int> complements;    // its complement byte
    int bad_crc = 0;
    int eots = 0;
    bool cancelled = false;  // saw CAN CAN
    bool ended = false;      // saw EOT or CAN CAN (or hung up)
};

// Runs the receiver on `peer` until EOT is answered, the sender goes silent, or the script
// hangs up.
ReceiverLog receive_xmodem(PtyPeer& peer, const ReceiverScript& script);

}  // namespace tandrel::test
