/*
 * Turns what a Sender emits back into decoded packets, builds encoded frames to feed in, and keeps
 * log records in memory so tests can look for exact texts.
 */
#pragma once
// Helpers shared by the VELQA tests: packet inspection and log capture.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "common/logging.h"
#include "velqa/sender.h"
#include "velqa/velqa_c/packet.h"

namespace velqa_test {

using Bytes = std::vector<std::uint8_t>;

inline velqa_c::Packet decode(const Bytes& frame) {
    return velqa_c::Packet::decode(frame);
}

// The sender's next packet, decoded; fails the test when there is none.
inline std::optional<velqa_c::Packet> next_packet(velqa::Sender& sender) {
    // Fetching changes the sender's state, and a second call could find nothing, so the one result
    // is both tested and decoded.
    auto bytes = sender.bytes_to_send();
    if (!bytes) return std::nullopt;
    return decode(*bytes);
}

// The length is passed separately from the payload because some values, such as 251 or 255, mark a
// kind of packet and do not count bytes.
inline Bytes frame(std::uint8_t seq, std::uint8_t length, Bytes payload) {
    return velqa_c::Packet(seq, length, std::move(payload)).encode();
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A logger that keeps every record for inspection.
class LogCapture {
  public:
    // The logger is built from the sink, which works because _sink is declared first. Trace level
    // keeps spdlog's default of info from dropping lower records.
    LogCapture()
        : _sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)),
          _logger(std::make_shared<spdlog::logger>("velqa-test", _sink)) {
        _logger->set_level(spdlog::level::trace);
    }
    const tandrel::logging::Logger& logger() const { return _logger; }

    bool has(spdlog::level::level_enum level, const std::string& text) const {
        // The text must match in full. The ring holds 4096 records, so older ones are lost beyond
        // that.
        for (const auto& m : _sink->last_raw()) {
            if (m.level == level && std::string(m.payload.begin(), m.payload.end()) == text)
                return true;
        }
        return false;
    }
    int count(const std::string& text) const {
        int n = 0;
        for (const auto& m : _sink->last_raw()) {
            if (std::string(m.payload.begin(), m.payload.end()) == text) ++n;
        }
        return n;
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& m : _sink->last_raw())
            out.emplace_back(m.payload.begin(), m.payload.end());
        return out;
    }

  private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> _sink;
    tandrel::logging::Logger _logger;
};

}  // namespace velqa_test
