#pragma once
// The log tool's hot-plug wait: it watches every serial port the system lists, whoever made it,
// and takes the first one that appears.
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "tools/device/port_enumeration.h"

namespace tandrel::log_util {

using Print = std::function<void(std::string_view)>;

// Prints "Please connect/reconnect the USB cable ", then "." every 0.5 s while no new port name
// appears, then a line end, and returns a port that is listed now but was not listed on the
// previous pass (the first in listing order when several appeared). Since each pass compares
// against the one before, a port unplugged and plugged in again is found once it is back.
// Throws CancelledError when `stop` is requested.
std::string wait_for_new_port(const tandrel::device::PortLister& lister, const Print& print,
                              std::stop_token stop);

}  // namespace tandrel::log_util
