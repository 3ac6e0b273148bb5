// The BLE adapter's step: the one part of a unit that needs the VELQA link (and its Asio loop).
#include "engine/unit.h"

namespace tandrel::engine {

// The transfer reports through callbacks that write this unit's counters; an exception on the way
// leaves the image out of _sent.
void Unit::update_ble(const ImagePiece& image) {
    begin(Step::BLE_IMAGE, ImageRole::BLE, image.name);
    const std::string port = find_adapter_port();
    if (port.empty())
        throw StepFailed({Step::BLE_IMAGE, FailureKind::NO_BLE_ADAPTER,
                          "interface 3 of " + _ports.slot, ImageRole::BLE});
    ble::BleUpdateCallbacks callbacks;
    // The total comes from the transfer itself, so progress restarts at zero of that size.
    callbacks.step_begin = [this](std::uint64_t size) {
        _total = size;
        _last_done = 0;
        progress(0, true);
    };
    callbacks.progress = [this](std::uint64_t sent) { progress(sent); };
    callbacks.resends = [this](std::uint64_t resent) { _retries += static_cast<int>(resent); };
    // An empty relay is not assigned, which keeps the callback's default.
    if (_messages.ble_output) callbacks.output = _messages.ble_output;
    if (_messages.ble_answer) callbacks.answer = _messages.ble_answer;
    ble::BleUpdate update(port, *image.bytes, callbacks, nullptr, _settings.ble_timing);
    // Declared after `update`, so it is destroyed first and no stop can reach a dead object; a
    // stop already requested calls stop() here, before run().
    std::stop_callback on_stop(_stop, [&update] { update.stop(); });
    update.run();
    progress(_total, true);
    _sent.push_back({ImageRole::BLE, image.name, {}, image.size(), image.sha256, image.source});
}

}  // namespace tandrel::engine
