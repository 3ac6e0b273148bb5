/*
 * Lists the serial ports that match one adapter entry of the device catalogue, and waits for a
 * further such port to appear. Both functions go through a throwaway bootloader client built
 * around the caller's lister. The wait polls, comparing each listing by path with the one before
 * it.
 */
#include "ble/adapter_ports.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "tools/device/catalogue.h"
#include "tools/device/errors.h"
#include "tools/device/module_update.h"

namespace tandrel::ble {
namespace {

// The catalogue's matching lives on the bootloader client; one with silent callbacks serves.
device::ZentrikModuleUpdate matcher(const device::PortLister& lister) {
    device::ModuleUpdateEnvironment env;
    // The client wants shared ownership; the lister outlives every call made here.
    env.ports = std::shared_ptr<device::PortLister>(std::shared_ptr<device::PortLister>(),
                                                    const_cast<device::PortLister*>(&lister));
    auto quiet = [](std::string_view, std::optional<std::string_view>) {};
    return device::ZentrikModuleUpdate(
        quiet, quiet, [](std::uint64_t) {}, quiet, std::move(env));
}

}  // namespace

std::vector<std::string> adapter_ports(const device::PortLister& lister) {
    std::vector<std::string> result;
    for (const auto& [path, entry] : matcher(lister)._get_ports_per_usb(device::DEV_CORVANE_BT)) {
        result.push_back(path);
    }
    return result;
}

std::string wait_for_new_adapter(const device::PortLister& lister,
                                 const std::function<void(std::string_view)>& tick,
                                 std::stop_token stop, std::chrono::milliseconds poll,
                                 std::optional<std::vector<std::string>> baseline) {
    std::mutex mutex;
    std::condition_variable_any wake;
    // Ports in the caller's baseline count as old, so one plugged in since that baseline was taken
    // is returned by the first pass.
    auto known = baseline ? std::move(*baseline) : adapter_ports(lister);
    for (;;) {
        if (stop.stop_requested()) throw device::CancelledError();
        auto now = adapter_ports(lister);
        for (const auto& path : now) {
            if (std::find(known.begin(), known.end(), path) == known.end()) return path;
        }
        // Each listing replaces the known set, so an unplugged port is forgotten: after {A}, then
        // {}, a listing of {A} returns A.
        known = std::move(now);
        std::unique_lock lock(mutex);
        // Nothing notifies and the predicate stays false: this is a sleep of one poll interval
        // that a stop request cuts short.
        wake.wait_for(lock, stop, poll, [] { return false; });
        if (stop.stop_requested()) throw device::CancelledError();
        if (tick) tick(".");
    }
}

}  // namespace tandrel::ble
