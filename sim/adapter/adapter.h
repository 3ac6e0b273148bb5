#pragma once
// The simulated BLE adapter on the link: a VELQA endpoint made of the protocol's own classes that
// takes an update command, the image as binary payloads and answers, plus the faults a real line
// and a real adapter produce. The byte-level faults act between the line and the endpoint.
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "sim/adapter/adapter_options.h"
#include "velqa_async/async_receiver.h"
#include "velqa_async/async_sender.h"

namespace tandrel::sim {

class Adapter {
  public:
    using WriteFn = std::function<void(std::span<const std::uint8_t>)>;

    Adapter(asio::io_context& io, AdapterConfig config, WriteFn write,
            std::function<void()> unplug);

    // Bytes from the tool, in order.
    void receive(std::span<const std::uint8_t> bytes);

    // The adapter's own task: answers commands and takes images until the loop stops.
    asio::awaitable<void> run();

  private:
    void handle_frame(std::vector<std::uint8_t> frame);
    void send(std::span<const std::uint8_t> bytes);
    void inject_resync(const std::string& why);
    asio::awaitable<void> answer(const QCborMap& map);
    asio::awaitable<void> on_command(const QCborMap& command);
    asio::awaitable<void> on_image_data(const std::vector<std::uint8_t>& data);
    void store_image();
    void event(const std::string& text);

    AdapterConfig _config;
    WriteFn _write;
    std::function<void()> _unplug;
    velqa::AsyncSender _sender;
    velqa::AsyncReceiver _receiver;
    std::ofstream _events;
    std::mt19937_64 _random;

    std::vector<std::uint8_t> _frame;  // bytes of the frame being received
    bool _oversized = false;           // dropping a frame too long to be a packet

    // The image being received.
    bool _receiving = false;
    std::uint64_t _expected_size = 0;
    QByteArray _expected_digest;
    std::vector<std::uint8_t> _image;
    bool _dropped = false;  // a fault discarded it: ignore data until the next command

    // Counted as packets are accepted, read by run() as payloads complete.
    std::uint64_t _image_packets = 0;
    std::uint64_t _image_bytes = 0;
    std::uint64_t _packets_in_payload = 0;
    std::deque<std::uint64_t> _payload_packets;

    std::uint64_t _naks_sent = 0;
    bool _drop_ack_done = false;
    std::optional<int> _drop_ack_seq;
    bool _resync_done = false;
    std::uint64_t _image_payloads = 0;
    unsigned _stored = 0;
};

}  // namespace tandrel::sim
