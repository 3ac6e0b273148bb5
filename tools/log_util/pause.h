#pragma once
// The pause between attempts in the log tool's waiting loops, cut short by the stop flag.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "tools/device/errors.h"

namespace tandrel::log_util {

// Time between polls of the port list, open attempts and capture attempts.
inline constexpr std::chrono::milliseconds RETRY_PAUSE{500};

// Waits `duration`; throws CancelledError if `stop` is (or becomes) requested.
inline void pause_or_stop(std::chrono::milliseconds duration, std::stop_token stop) {
    if (stop.stop_requested()) throw tandrel::device::CancelledError();
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    if (woken.wait_for(lock, stop, duration, [] { return false; }) || stop.stop_requested())
        throw tandrel::device::CancelledError();
}

}  // namespace tandrel::log_util
