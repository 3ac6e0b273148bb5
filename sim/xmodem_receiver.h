#pragma once
// The receiving end of an XMODEM-CRC transfer as a module's bootloader runs it: asks for blocks
// with "C", checks and acknowledges 133-byte blocks, stores their data. Pure: bytes and time in,
// bytes to send out. The tests of the client's sender run it too, behind a pseudo-terminal.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tandrel::sim {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

inline constexpr std::uint8_t SOH = 0x01;
inline constexpr std::uint8_t EOT = 0x04;
inline constexpr std::uint8_t ACK = 0x06;
inline constexpr std::uint8_t NAK = 0x15;
inline constexpr std::uint8_t CAN = 0x18;
inline constexpr std::uint8_t CRC_REQUEST = 'C';

// Faults for one transfer. Block numbers K count the blocks of the transfer from 1 (not the
// wrapping number on the wire); 0 means no such fault.
struct XmodemFaults {
    bool no_c = false;     // never ask for blocks
    int nak_block = 0;     // answer a good block K with NAK (its data dropped)
    int drop_ack = 0;      // keep block K but send no ACK for it
    bool nak_eot = false;  // refuse the end of the transfer
};

class XmodemReceiver {
  public:
    static constexpr std::size_t BLOCK_SIZE = 133;
    static constexpr std::size_t DATA_SIZE = 128;
    // Receivers repeat "C" about once a second until the first block comes.
    static constexpr std::chrono::milliseconds C_INTERVAL{1000};
    // A transfer with no byte for this long is given up.
    static constexpr std::chrono::milliseconds SILENCE_LIMIT{10000};
    // A block that stops short, or noise between blocks, is answered with NAK once the line has
    // been quiet this long: well inside the sender's 0.5 s wait for an answer.
    static constexpr std::chrono::milliseconds BLOCK_BYTE_TIMEOUT{200};
    // CANs in a row that cancel the transfer.
    static constexpr int CANCEL_CANS = 2;

    enum class Status { RECEIVING, COMPLETE, ABORTED };

    // Starts the transfer: sends the first "C" (unless the fault forbids it) to `out`.
    XmodemReceiver(XmodemFaults faults, TimePoint now, std::vector<std::uint8_t>& out);

    void receive(std::uint8_t byte, TimePoint now, std::vector<std::uint8_t>& out);
    // Fires the timers that are due: "C" repeats, NAK after a broken block, giving up.
    void advance(TimePoint now, std::vector<std::uint8_t>& out);
    std::optional<TimePoint> next_deadline() const;

    Status status() const { return _status; }
    // What went wrong when ABORTED.
    const std::string& abort_reason() const { return _abort_reason; }
    // Every data byte of the accepted blocks, padding included.
    const std::vector<std::uint8_t>& data() const { return _data; }
    std::size_t blocks() const { return _accepted; }
    std::size_t naks_sent() const { return _naks; }
    std::size_t duplicates() const { return _duplicates; }
    bool nak_block_used() const { return _nak_block_used; }
    bool drop_ack_used() const { return _drop_ack_used; }

  private:
    void check_block(std::vector<std::uint8_t>& out);
    void nak(std::vector<std::uint8_t>& out);
    void abort(std::string reason);

    XmodemFaults _faults;
    Status _status = Status::RECEIVING;
    std::string _abort_reason;
    std::vector<std::uint8_t> _data;
    std::vector<std::uint8_t> _block;
    bool _first_block_seen = false;
    bool _purging = false;  // dropping noise until the line is quiet
    int _cans = 0;          // CANs in a row between blocks
    std::uint8_t _expected = 1;
    std::size_t _accepted = 0;
    std::size_t _naks = 0;
    std::size_t _duplicates = 0;
    bool _nak_block_used = false;
    bool _drop_ack_used = false;
    TimePoint _last_rx;
    TimePoint _next_c;
};

}  // namespace tandrel::sim
