/*
 * Assembles incoming bytes into XMODEM-CRC blocks, checks and answers them, and keeps the image
 * data. The caller passes each byte to receive() and calls advance() when the time from
 * next_deadline() comes; both append replies to `out` and share the time of the last byte. Once
 * the status leaves RECEIVING, neither does anything more.
 */
#include "sim/xmodem_receiver.h"

#include <fmt/format.h>

#include "tools/device/xmodem_crc.h"

namespace tandrel::sim {

XmodemReceiver::XmodemReceiver(XmodemFaults faults, TimePoint now, std::vector<std::uint8_t>& out)
    : _faults(faults), _last_rx(now), _next_c(now + C_INTERVAL) {
    if (!_faults.no_c) out.push_back(CRC_REQUEST);
}

void XmodemReceiver::receive(std::uint8_t byte, TimePoint now, std::vector<std::uint8_t>& out) {
    if (_status != Status::RECEIVING) return;
    // Noise counts too, so the quiet period that advance() waits for starts over with each byte.
    _last_rx = now;
    // Inside a block 0x18 is ordinary data. Testing before the purge return lets a cancel through
    // during a purge as well.
    if (_block.empty()) {
        // Two CANs in a row outside a block: the sender gave up, the partial image is dropped.
        // One alone may be line noise.
        _cans = byte == CAN ? _cans + 1 : 0;
        if (_cans == CANCEL_CANS) {
            abort("cancelled by the sender");
            return;
        }
        if (byte == CAN) return;
    }
    if (_purging) return;
    if (!_block.empty()) {
        _block.push_back(byte);
        if (_block.size() == BLOCK_SIZE) check_block(out);
        return;
    }
    if (byte == SOH) {
        _first_block_seen = true;
        _block.push_back(byte);
    } else if (byte == EOT) {
        if (_faults.nak_eot) {
            nak(out);
            abort("end of transfer refused (--nak-eot)");
        } else {
            out.push_back(ACK);
            _status = Status::COMPLETE;
        }
    } else if (_first_block_seen) {
        _purging = true;
    }
    // Noise before the first block is ignored: the sender has not started yet.
}

void XmodemReceiver::check_block(std::vector<std::uint8_t>& out) {
    std::uint8_t number = _block[1];
    std::uint8_t complement = _block[2];
    // This is a view into _block, so the data must be copied out before _block is cleared.
    std::span<const std::uint8_t> payload(_block.data() + 3, DATA_SIZE);
    std::uint16_t crc = static_cast<std::uint16_t>((_block[131] << 8) | _block[132]);
    // The sum is an int, so it is cut back to a byte before the comparison: 0x05 + 0xFA = 0xFF.
    if (static_cast<std::uint8_t>(number + complement) != 0xFF ||
        device::calc_crc(payload) != crc) {
        _block.clear();
        nak(out);
        return;
    }
    if (number == _expected) {
        // Unlike the wire number this does not wrap: the 257th block carries number 1 but has
        // index 257.
        std::size_t index = _accepted + 1;
        if (_faults.nak_block > 0 && index == static_cast<std::size_t>(_faults.nak_block) &&
            !_nak_block_used) {
            _nak_block_used = true;
            _block.clear();
            nak(out);
            return;
        }
        _data.insert(_data.end(), payload.begin(), payload.end());
        _block.clear();
        ++_accepted;
        ++_expected;  // wraps 255 -> 0
        if (_faults.drop_ack > 0 && index == static_cast<std::size_t>(_faults.drop_ack) &&
            !_drop_ack_used) {
            // _expected has already moved on, so the resent block is taken as a duplicate and gets
            // its ACK there.
            _drop_ack_used = true;
            return;
        }
        out.push_back(ACK);
    } else if (_accepted > 0 && number == static_cast<std::uint8_t>(_expected - 1)) {
        // The sender missed our ACK and sent the block again.
        _block.clear();
        // Without the _accepted test, a first block numbered 0 would count as a repeat, since
        // _expected starts at 1.
        ++_duplicates;
        out.push_back(ACK);
    } else {
        std::uint8_t expected = _expected;
        _block.clear();
        out.push_back(CAN);
        out.push_back(CAN);
        abort(fmt::format("block number {} out of sequence (expected {})", number, expected));
    }
}

void XmodemReceiver::nak(std::vector<std::uint8_t>& out) {
    out.push_back(NAK);
    ++_naks;
}

void XmodemReceiver::abort(std::string reason) {
    // _data keeps the blocks accepted so far, so callers must check status() before using data().
    _status = Status::ABORTED;
    _abort_reason = std::move(reason);
}

void XmodemReceiver::advance(TimePoint now, std::vector<std::uint8_t>& out) {
    if (_status != Status::RECEIVING) return;
    if (now >= _last_rx + SILENCE_LIMIT) {
        abort("no data for 10 s");
        return;
    }
    if ((_purging || !_block.empty()) && now >= _last_rx + BLOCK_BYTE_TIMEOUT) {
        _purging = false;
        _block.clear();
        nak(out);
    }
    if (!_first_block_seen && !_faults.no_c && now >= _next_c) {
        // With _next_c at 1000 ms and a wake-up at 3200 ms, one "C" goes out and _next_c becomes
        // 4000 ms.
        out.push_back(CRC_REQUEST);
        // Absolute steps keep the rhythm; a late wake-up sends one "C", not a burst.
        while (_next_c <= now) _next_c += C_INTERVAL;
    }
}

// The conditions mirror those in advance() and must change with them, or the caller wakes late or
// for nothing.
std::optional<TimePoint> XmodemReceiver::next_deadline() const {
    if (_status != Status::RECEIVING) return std::nullopt;
    TimePoint deadline = _last_rx + SILENCE_LIMIT;
    if (_purging || !_block.empty()) deadline = std::min(deadline, _last_rx + BLOCK_BYTE_TIMEOUT);
    if (!_first_block_seen && !_faults.no_c) deadline = std::min(deadline, _next_c);
    return deadline;
}

}  // namespace tandrel::sim
