#pragma once
// Sending half of a VELQA endpoint: a passive state machine with no I/O or timers of its own.
// Its driver asks bytes_to_send() for the next encoded packet and reports missed
// acknowledgements; the paired Receiver reports what the peer says about our packets.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <QCborValue>

#include "common/logging.h"
#include "velqa/constants.h"
#include "velqa/schema.h"

namespace velqa {

class Receiver;

class Sender {
  public:
    explicit Sender(tandrel::logging::Logger logger = nullptr);
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    virtual ~Sender();

    // The current data seq_num (1 to 255).
    int seq_num() const { return _seq_num; }

    // Consecutive NAKs accepted before resynchronising; at least 2.
    int max_nak() const { return _max_nak; }
    void set_max_nak(long long value);

    // Packets sent again so far: after a missed acknowledgement, after a NAK, and the
    // resynchronisations that too many NAKs force.
    std::uint64_t resent_packets() const { return _resent_packets; }

    // The peer's largest payload, once it has reported it.
    std::optional<std::uint32_t> remote_max_payload() const { return _remote_max_payload; }
    // Largest payload this endpoint accepts, announced in payload-size packets; at least 1.
    std::uint32_t max_payload() const { return _max_payload; }
    void set_max_payload(long long bytes);

    bool is_waiting_for_ack() const { return _waiting_ack || _waiting_size_ack; }
    // The packet in flight (or the resynchronisation) was NAKed and is due again.
    bool last_packet_nak() const;
    // A payload, an abort or a resynchronisation has not been acknowledged yet.
    bool has_data_pending() const;

    void resync();
    void payload_size_request();
    void abort();

    // The next encoded packet to write, or nothing.
    std::optional<std::vector<std::uint8_t>> bytes_to_send();

    // Queue one payload; false (and an error in the log) while another is still being packed.
    bool send_cbor(const QCborValue& obj);
    bool send_binary(std::span<const std::uint8_t> data);
    bool send_raw_payload(std::span<const std::uint8_t> payload);

    void handle_timeout();
    void handle_resync();
    void handle_ack(int seq_num);
    void handle_nak(int seq_num);
    void handle_payload_size(std::uint8_t tag, std::uint32_t max_payload);

    // For the paired receiver.
    void _set_receiver(Receiver* receiver) { _receiver = receiver; }
    void _send_ack_or_nak(long long tag, long long seq_num);
    void _send_payload_size(long long tag);

    // Throws ValidationError when the encoding does not match the protocol's schema.
    static void validate_cbor(std::span<const std::uint8_t> encoded);

    // The shared encoding of the resynchronisation packet.
    static const std::vector<std::uint8_t>& RESYNC_PACKET();

  protected:
    const tandrel::logging::Logger& logger() const { return _logger; }

  private:
    static int _next_seq_num(int n) { return n >= 255 ? 1 : n + 1; }
    void _reset_encode_state();
    std::vector<std::uint8_t> _next_packet();

    int _seq_num = 1;
    std::optional<std::vector<std::uint8_t>> _resync;
    std::optional<std::vector<std::uint8_t>> _ack_or_nak;
    bool _waiting_ack = false;
    bool _waiting_size_ack = false;
    bool _packager = false;  // packets of _payload remain to be produced
    std::vector<std::uint8_t> _payload;
    std::size_t _encoded = 0;
    std::optional<std::vector<std::uint8_t>> _inflight;
    bool _abort_requested = false;
    Receiver* _receiver = nullptr;
    int _max_nak = 4;
    int _consecutive_nak = 0;
    std::uint32_t _max_payload = DEFAULT_MAX_PAYLOAD;
    std::optional<std::uint32_t> _remote_max_payload;
    tandrel::logging::Logger _logger;
    std::uint64_t _resent_packets = 0;
};

// Name of a packet tag in log texts: "ACK", "NAK", ... or "UNK".
const char* _tag_str(long long tag);

}  // namespace velqa
