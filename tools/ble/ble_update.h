#pragma once
// The BLE adapter firmware update: payload-size exchange, resynchronisation, the update command,
// the image as binary payloads and the adapter's final answer, all on a private Asio loop run by
// the calling thread. Everything the user should see goes out through the callbacks; failures are
// exceptions carrying the user's text.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/logging.h"

namespace asio {
class io_context;
}

namespace tandrel::ble {

inline constexpr unsigned BLE_BAUDRATE = 115200;

struct BleUpdateTiming {
    double ack_timeout = 0.5;       // seconds per acknowledgement
    double response_timeout = 0.5;  // seconds of silence per item while awaiting a payload
    double final_timeout = 180.0;   // seconds of silence while the adapter checks the image
    int command_attempts = 7;       // tries for the update command
    // A best-effort abort packet on stop gets this long to leave.
    std::chrono::milliseconds abort_write{200};
};

struct BleUpdateCallbacks {
    // The image is read and about to be announced: its exact size.
    std::function<void(std::uint64_t image_size)> step_begin;
    // Image bytes acknowledged so far, after each payload.
    std::function<void(std::uint64_t sent)> progress;
    // Progress text for the user: "Sending ... bytes, SHA256: ...\n", one "." per payload,
    // "\nOperation complete\n".
    std::function<void(std::string_view text)> output;
    // The adapter's answers, decoded: `which` is "command" or "final", `text` the answer as
    // CBOR diagnostic text (or the bytes, for an answer that is not CBOR).
    std::function<void(std::string_view which, std::string_view text)> answer;
    // Packets the link sent again (missed acknowledgements, NAKs, forced resynchronisations),
    // told once when the update ends, whether it succeeded or not.
    std::function<void(std::uint64_t resent)> resends;
};

class BleUpdate {
  public:
    BleUpdate(std::string port, std::string image_path, BleUpdateCallbacks callbacks,
              tandrel::logging::Logger logger = nullptr, BleUpdateTiming timing = {});
    // The image already read (and checked) by the caller: exactly these bytes are sent.
    BleUpdate(std::string port, std::vector<std::uint8_t> image, BleUpdateCallbacks callbacks,
              tandrel::logging::Logger logger = nullptr, BleUpdateTiming timing = {});
    ~BleUpdate();
    BleUpdate(const BleUpdate&) = delete;
    BleUpdate& operator=(const BleUpdate&) = delete;

    // The whole update; returns once the adapter's final answer has arrived, been acknowledged
    // and does not report a failed image. Throws the failure otherwise: velqa's TimeoutError,
    // NAKError or ResyncError, BleUpdateError (also for a final answer reporting failure, after
    // the answer callback), device::SerialError (open failed, adapter unplugged),
    // ValidationError, and device::CancelledError after stop(). Runs once.
    void run();

    // From any thread, also from a callback: ends a running update within a second (an abort packet
    // is tried, the port is closed) so that run() throws CancelledError; before run(), makes run()
    // throw at once.
    void stop();

    // Waits until run() has returned (or was never started and stop() was called), up to
    // `timeout`. True when it has; false at once when called from run()'s own thread.
    bool wait_finished(std::chrono::milliseconds timeout);

  private:
    struct Session;
    friend struct Session;

    std::string _port;
    std::string _image_path;
    std::optional<std::vector<std::uint8_t>> _image;
    BleUpdateCallbacks _callbacks;
    tandrel::logging::Logger _logger;
    BleUpdateTiming _timing;

    std::mutex _mutex;
    std::condition_variable _finished_cv;
    bool _running = false;
    bool _finished = false;
    bool _stop_requested = false;
    std::thread::id _run_thread;
    Session* _session = nullptr;  // while run() drives the loop
    asio::io_context* _io = nullptr;
};

}  // namespace tandrel::ble
