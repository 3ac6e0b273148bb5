#pragma once
// Receiving half of a VELQA endpoint: cuts the received byte stream into frames, checks and
// acknowledges packets, reassembles payloads and reports control packets to the paired Sender.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/logging.h"
#include "velqa/payloads.h"
#include "velqa/sender.h"
#include "velqa/velqa_c/packet.h"

namespace velqa {

class Receiver {
  public:
    explicit Receiver(Sender& sender, tandrel::logging::Logger logger = nullptr);
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    virtual ~Receiver();

    // Unexpected data packets tolerated before the link is resynchronised; at least 2.
    int max_receive_errors() const { return _max_receive_errors; }
    void set_max_receive_errors(long long value);

    // Takes the next received bytes. Handles at most one valid packet per call; bytes behind it
    // wait for the next call (which may pass no new bytes).
    std::optional<Received> receive_data(std::span<const std::uint8_t> data);

    // Bytes consumed from the start of `buffer` and the packet they held, if any.
    static std::pair<std::size_t, std::optional<velqa_c::Packet>> _decode_packet(
        std::span<const std::uint8_t> buffer);

    // Back to the initial receive state (the error limit stays).
    void _do_resynchronise();

    int expected_seq_num() const { return _expected_seq_num; }
    int error_counter() const { return _error_counter; }
    std::size_t buffered_bytes() const { return _rx_buf.size() - _rx_pos; }

    // Called by the sender when it goes away first.
    void _forget_sender() { _sender = nullptr; }

  protected:
    // A whole frame (a zero byte) is waiting in the buffer.
    bool _has_buffered_frame() const;
    Sender& sender();
    const tandrel::logging::Logger& logger() const { return _logger; }

  private:
    std::optional<Received> _dispatch(const velqa_c::Packet& packet);
    std::optional<Received> _dispatch_control(const velqa_c::Packet& packet);
    std::optional<Received> _handle_payload_packet(const velqa_c::Packet& packet);
    void _handle_receive_error();
    std::optional<Received> _complete_payload();
    void _drop_consumed(std::size_t count);

    Sender* _sender;
    int _expected_seq_num = 1;
    std::vector<std::uint8_t> _rx_buf;
    std::size_t _rx_pos = 0;  // bytes at the front of _rx_buf already consumed
    // A run of non-zero bytes too long to be a frame is being skipped up to its delimiter.
    bool _skipping_overlong = false;
    std::vector<std::uint8_t> _payload_buf;
    int _error_counter = 0;
    int _last_seq_num = 0;
    std::uint16_t _last_crc16 = 0;
    int _max_receive_errors = MAX_RX_ERRORS;
    tandrel::logging::Logger _logger;
};

}  // namespace velqa
