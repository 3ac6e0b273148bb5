/*
 * Wires a ZentrikModuleUpdate to a Recorder, so a test can run the client and then compare what it
 * reported. The callbacks copy their arguments into the recorder's vectors under one mutex. The
 * short timing and the D2xx loader reach the client through its environment.
 */
#pragma once
// A bootloader client whose callbacks record everything, with waits shortened for tests.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/device/d2xx.h"
#include "tools/device/module_update.h"

namespace tandrel::test {

struct Message {
    std::string text;
    // Comparison tells nullopt from an empty ending, so a test must expect the exact form the
    // client passed.
    std::optional<std::string> end;  // nullopt: the receiver's default ending
    bool operator==(const Message&) const = default;
};

// Shows a message without an ending as {"Done", default} and one with an empty ending as {"Done",
// ""}.
inline std::ostream& operator<<(std::ostream& os, const Message& m) {
    return os << '{' << '"' << m.text << "\", " << (m.end ? '"' + *m.end + '"' : "default") << '}';
}

// Every wait short, except the read time-out, which must cover the peer thread's reply.
inline device::ModuleUpdateTiming fast_timing(
    std::chrono::milliseconds read_timeout = std::chrono::milliseconds(250)) {
    device::ModuleUpdateTiming t;
    t.read_timeout = read_timeout;
    t.port_poll = std::chrono::milliseconds(10);
    t.capture_retry = std::chrono::milliseconds(10);
    t.reset_pulse = std::chrono::milliseconds(5);
    t.d2xx_retry = std::chrono::milliseconds(5);
    t.command_pause = std::chrono::milliseconds(5);
    t.update_retry = std::chrono::milliseconds(10);
    return t;
}

class Recorder {
  public:
    // The callback holds references to this recorder and to the target vector, so both must
    // outlive it. The views are copied into strings because their text need not last beyond the
    // call.
    device::ZentrikModuleUpdate::MessageFn message_fn(std::vector<Message>& into) {
        return [this, &into](std::string_view text, std::optional<std::string_view> end) {
            std::lock_guard lock(_mutex);
            into.push_back({std::string(text),
                            end ? std::optional<std::string>(std::string(*end)) : std::nullopt});
        };
    }
    device::ZentrikModuleUpdate::ProgressFn progress_fn() {
        return [this](std::uint64_t n) {
            std::lock_guard lock(_mutex);
            progress.push_back(n);
        };
    }
    // Reading these directly takes no lock, so do it when no callback can be running.
    std::vector<Message> connect, update, output;
    std::vector<std::uint64_t> progress;

    // The relayed output joined into one text.
    std::string output_text() {
        std::lock_guard lock(_mutex);
        std::string all;
        // A default ending adds nothing: "ab" ending in "\n" followed by "c" with no ending gives
        // "ab\nc".
        for (const auto& m : output) all += m.text + m.end.value_or("");
        return all;
    }

  private:
    std::mutex _mutex;
};

struct TestClient {
    using D2xxLoader = std::function<std::shared_ptr<device::D2xx>()>;

    explicit TestClient(
        device::ModuleUpdateTiming timing = fast_timing(),
        D2xxLoader d2xx = [] { return std::shared_ptr<device::D2xx>(); })
        : client(recorder.message_fn(recorder.connect), recorder.message_fn(recorder.update),
                 recorder.progress_fn(), recorder.message_fn(recorder.output),
                 environment(timing, std::move(d2xx))) {}

    static device::ModuleUpdateEnvironment environment(device::ModuleUpdateTiming timing,
                                                       D2xxLoader d2xx) {
        device::ModuleUpdateEnvironment env;
        env.timing = timing;
        env.load_d2xx = std::move(d2xx);
        return env;
    }

    // Must stay declared before client: the constructor takes callbacks from it, and members are
    // destroyed in reverse order, so the callbacks stay valid until the client is gone.
    Recorder recorder;
    device::ZentrikModuleUpdate client;
};

}  // namespace tandrel::test
