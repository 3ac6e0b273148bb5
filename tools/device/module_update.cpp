#include "tools/device/module_update.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "tools/device/d2xx.h"

namespace tandrel::device {

ZentrikModuleUpdate::ZentrikModuleUpdate(MessageFn connect_msg, MessageFn update_msg,
                                         ProgressFn tx_progress, MessageFn module_output,
                                         Environment env)
    : _connect_msg(std::move(connect_msg)),
      _update_msg(std::move(update_msg)),
      _tx_progress(std::move(tx_progress)),
      _module_output(std::move(module_output)),
      _env(std::move(env)),
      _logger(tandrel::logging::get("ZentrikModuleUpdate")) {
    auto quiet = [](std::string_view, std::optional<std::string_view>) {};
    if (!_connect_msg) _connect_msg = quiet;
    if (!_update_msg) _update_msg = quiet;
    if (!_module_output) _module_output = quiet;
    if (!_tx_progress) _tx_progress = [](std::uint64_t) {};
    if (!_env.ports) _env.ports = system_port_lister();
    if (_env.os_name.empty()) _env.os_name = host_os_name();
    if (!_env.load_d2xx) _env.load_d2xx = [] { return load_d2xx_library(); };
}

ZentrikModuleUpdate::~ZentrikModuleUpdate() = default;

void ZentrikModuleUpdate::check_stop() const {
    if (_stop.stop_requested()) throw CancelledError();
}

void ZentrikModuleUpdate::sleep_for(std::chrono::milliseconds d) const {
    check_stop();
    // A default stop token can never be triggered, so a plain sleep is enough.
    if (!_stop.stop_possible()) {
        std::this_thread::sleep_for(d);
        return;
    }
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is never true, so a spurious wake-up goes back to waiting; only the full time
    // or a stop request ends it. The check below then turns a stop into an exception.
    cv.wait_for(lock, _stop, d, [] { return false; });
    check_stop();
}

bool ZentrikModuleUpdate::port_is_open() const {
    const ByteLink* link = _link ? _link.get() : _serial_port.get();
    return link && link->is_open();
}

ByteLink& ZentrikModuleUpdate::port() const {
    if (!port_is_open()) {
        check_stop();  // a port closed to stop us is a cancellation
        throw DeviceError("no serial port open");
    }
    if (_link) return *_link;
    return *_serial_port;
}

}  // namespace tandrel::device
