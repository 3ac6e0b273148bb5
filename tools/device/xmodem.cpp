// The XMODEM-CRC sender and the programming of one image.
#include <array>
#include <fstream>

#include <fmt/format.h>

#include "tools/device/image_file.h"
#include "tools/device/merged_image.h"
#include "tools/device/module_update.h"
#include "tools/device/xmodem_crc.h"

namespace tandrel::device {

namespace {

constexpr std::uint8_t SOH = 0x01;
constexpr std::uint8_t EOT = 0x04;
constexpr std::uint8_t ACK = 0x06;
constexpr std::uint8_t NAK = 0x15;
constexpr std::uint8_t CAN = 0x18;
constexpr std::uint8_t CRC_REQUEST = 'C';
constexpr std::uint8_t PAD = 0xFF;
constexpr std::size_t BLOCK_DATA = 128;
constexpr std::size_t BLOCK_SIZE = 3 + BLOCK_DATA + 2;

// Reads that may pass without the receiver's "C" before the transfer is given up.
constexpr int C_WAIT_READS = 10;
// NAKs in a row for one block that end the transfer.
constexpr int MAX_NAKS = 2;
// A receiver repeats "C" until the first block reaches it, so until the first ACK a late "C" can
// sit before the answer; skip up to this many.
constexpr int MAX_STALE_C = 8;
// EOTs sent before a transfer without an acknowledged end is given up: a receiver may NAK the
// first one (to be sure the sender meant it) or lose one on the line.
constexpr int EOT_ATTEMPTS = 5;
// Command attempts per image, and the lines read after each command.
constexpr int UPDATE_ATTEMPTS = 3;
constexpr int COMMAND_REPLY_LINES = 4;

using Bytes = std::vector<std::uint8_t>;

bool contains(const Bytes& haystack, std::string_view needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

// "Ready", then the receiver's "C", and no "Fail": the receiver is waiting for the first block.
bool asks_for_blocks(const Bytes& reply) {
    static constexpr std::string_view READY = "Ready";
    auto ready = std::search(reply.begin(), reply.end(), READY.begin(), READY.end());
    return ready != reply.end() && std::find(ready, reply.end(), CRC_REQUEST) != reply.end() &&
           !contains(reply, "Fail");
}

// A whole line with "Fail": the bootloader refused the command and says nothing more.
bool refused(const Bytes& reply) {
    return !reply.empty() && reply.back() == '\n' && contains(reply, "Fail");
}

void rewind(std::istream& stream) {
    stream.clear();
    stream.seekg(0);
    if (stream.fail()) throw DeviceError("Failed to read the image");
}

// Up to one block of data; a read error is an error, never a short image.
std::size_t read_block(std::istream& stream, std::uint8_t* data) {
    stream.read(reinterpret_cast<char*>(data), BLOCK_DATA);
    if (stream.bad()) throw DeviceError("Failed to read the image");
    return static_cast<std::size_t>(stream.gcount());
}

// Frames the `n` data bytes already in place: header, 0xFF padding, CRC high byte first.
void seal_block(std::array<std::uint8_t, BLOCK_SIZE>& block, std::size_t n, std::uint8_t number) {
    std::fill(block.begin() + 3 + static_cast<std::ptrdiff_t>(n), block.end() - 2, PAD);
    block[0] = SOH;
    block[1] = number;
    block[2] = static_cast<std::uint8_t>(0xFF - number);
    std::uint16_t crc = calc_crc(std::span(block).subspan(3, BLOCK_DATA));
    block[BLOCK_SIZE - 2] = static_cast<std::uint8_t>(crc >> 8);
    block[BLOCK_SIZE - 1] = static_cast<std::uint8_t>(crc & 0xFF);
}

}  // namespace

void ZentrikModuleUpdate::_xmodem_cancel() {
    const std::uint8_t cancel[] = {CAN, CAN};
    send(cancel);
}

bool ZentrikModuleUpdate::_xmodem_wait_for_c() {
    for (int misses = 0;;) {
        Bytes b = read_or_stop(1);
        if (!b.empty() && b[0] == CRC_REQUEST) return true;
        check_stop();
        if (++misses == C_WAIT_READS) {
            _update_msg("*", "");
            return false;
        }
    }
}

int ZentrikModuleUpdate::_xmodem_read_answer(bool acked_once) {
    for (int stale = 0;;) {
        Bytes b = read_or_stop(1);
        if (b.empty()) {
            check_stop();  // a stop while waiting ends the transfer without an EOT
            return -1;
        }
        if (!acked_once && b[0] == CRC_REQUEST && stale++ < MAX_STALE_C) continue;
        return b[0];
    }
}

bool ZentrikModuleUpdate::_xmodem_send_block(std::span<const std::uint8_t> block, bool acked_once,
                                             bool quiet) {
    for (int naks = 0;;) {
        check_stop();  // between blocks, never inside one
        send(block);   // one write per block: the turnaround decides the throughput
        int answer = _xmodem_read_answer(acked_once);
        if (answer == ACK) return true;
        if (answer == NAK) {
            if (!quiet) _update_msg("!", "");
            if (++naks == MAX_NAKS) {
                _xmodem_cancel();
                return false;
            }
            if (_retry) _retry(RetryKind::BLOCK);
            continue;
        }
        _xmodem_cancel();
        if (!quiet) _update_msg("$", "");
        return false;
    }
}

bool ZentrikModuleUpdate::_xmodem_end() {
    // Only an ACK ends the transfer well: a receiver that never acknowledged the end may not
    // have kept the image.
    const std::uint8_t eot = EOT;
    for (int attempt = 0; attempt < EOT_ATTEMPTS; ++attempt) {
        send(std::span(&eot, 1));
        Bytes answer = read_or_stop(1);
        if (answer.size() == 1 && answer[0] == ACK) return true;
        if (answer.empty()) check_stop();
    }
    _xmodem_cancel();
    return false;
}

bool ZentrikModuleUpdate::_xmodem_send(std::istream& stream, bool ncg, bool quiet) {
    // Giving up in the middle, or stopped by the user: the receiver must drop the partial image
    // and return to its prompt, or the next command reaches a receiver still waiting for blocks
    // (and an EOT here would make it store a truncated image).
    try {
        if (!ncg && !_xmodem_wait_for_c()) return false;
        rewind(stream);
        std::array<std::uint8_t, BLOCK_SIZE> block{};
        std::uint8_t number = 1;
        std::uint64_t acknowledged = 0;
        for (std::size_t n = read_block(stream, &block[3]); n > 0;
             n = read_block(stream, &block[3]), ++number) {
            seal_block(block, n, number);
            if (!_xmodem_send_block(block, acknowledged > 0, quiet)) return false;
            acknowledged += BLOCK_DATA;
            _tx_progress(acknowledged);
        }
        return _xmodem_end();
    } catch (const CancelledError&) {
        // Best effort: a disconnect may already have closed the port.
        try {
            if (port_is_open()) _xmodem_cancel();
        } catch (...) {
        }
        throw;
    }
}

void ZentrikModuleUpdate::_update_stream(std::string_view command, std::istream& stream) {
    bool started = false;
    for (int attempt = 1; attempt <= UPDATE_ATTEMPTS; ++attempt) {
        if (attempt > 1 && _retry) _retry(RetryKind::IMAGE_COMMAND);
        rewind(stream);
        discard_input();
        execute_cmd(command);
        Bytes reply;
        try {
            for (int i = 0; i < COMMAND_REPLY_LINES && !asks_for_blocks(reply) && !refused(reply);
                 ++i) {
                // A line read (up to a line feed, or what came before a read time-out of
                // silence), cut short once the receiver asks for blocks or refused: nothing but
                // more "C"s (or nothing) can follow, and waiting out the silence would cost
                // seconds per attempt.
                for (;;) {
                    Bytes b = read_or_stop(1);
                    if (b.empty()) break;
                    reply.push_back(b[0]);
                    if (b[0] == '\n' || asks_for_blocks(reply)) break;
                }
            }
        } catch (const CancelledError&) {
            // Stopped after the command: the receiver may already wait for blocks.
            try {
                if (port_is_open()) _xmodem_cancel();
            } catch (...) {
            }
            throw;
        }

        // The receiver already asks for blocks only if its "C" follows "Ready": a "C" in an echoed
        // command (a raw "CAL") is no request.
        bool ncg = asks_for_blocks(reply);
        if (!ncg && !started && contains(reply, "Fail") && attempt == UPDATE_ATTEMPTS) {
            throw ImageRefusedError(
                "partition error: Please confirm if correct system image has been programmed");
        }
        if (contains(reply, "Ready") && !contains(reply, "Fail")) {
            started = true;
            if (_xmodem_send(stream, ncg)) {
                if (auto* file = dynamic_cast<std::filebuf*>(stream.rdbuf())) file->close();
                return;
            }
        }
        if (attempt < UPDATE_ATTEMPTS) sleep_for(_env.timing.update_retry);
    }
    throw TransferError("Could not update module");
}

std::uint64_t ZentrikModuleUpdate::get_xmodem_file_size(std::istream& stream) {
    stream.clear();
    stream.seekg(0, std::ios::end);
    auto size = stream.tellg();
    if (stream.fail() || size < 0) throw DeviceError("Failed to read the image");
    return static_cast<std::uint64_t>(size);
}

void ZentrikModuleUpdate::update_image(std::string_view command, const std::string& filename,
                                       std::shared_ptr<std::istream> handle) {
    port();  // "no serial port open"
    std::shared_ptr<std::istream> stream = std::move(handle);
    if (!stream) {
        stream = open_image_file(filename);  // "Can't open <name>" unless a regular file
    } else if (auto* temp = dynamic_cast<TempImageBuf*>(stream->rdbuf())) {
        // A temporary image whose handle was closed after it had been programmed once.
        if (!temp->open_once()) throw DeviceError(fmt::format("Can't open {}", filename));
    } else if (auto* file = dynamic_cast<std::filebuf*>(stream->rdbuf());
               file && !file->is_open()) {
        throw DeviceError(fmt::format("Can't open {}", filename));
    }
    std::uint64_t size = get_xmodem_file_size(*stream);
    rewind(*stream);
    _update_msg(fmt::format("\nProgramming {} ({}K) ", filename, (size + 1023) / 1024), "");
    _update_stream(command, *stream);
    _update_msg("done", std::nullopt);
}

}  // namespace tandrel::device
