#pragma once
// The log tool's line read: up to a line feed, the 0.5 s read time-out, or MAX_LINE bytes,
// whichever comes first. A module that streams without line feeds still hands back a piece now
// and then, so the stop flag and the capture's retry rule get their turn and memory stays bounded.
#include <cstddef>
#include <stop_token>
#include <string>

#include "tools/device/errors.h"
#include "tools/device/serial_port.h"

namespace tandrel::log_util {

inline constexpr std::size_t MAX_LINE = 4096;

// Throws CancelledError when `stop` is requested; serial errors propagate.
inline std::string read_line(tandrel::device::SerialPort& port, std::stop_token stop) {
    std::string line;
    while (line.size() < MAX_LINE) {
        if (stop.stop_requested()) throw tandrel::device::CancelledError();
        auto byte = port.read(1);
        if (byte.empty()) break;  // silence ends the line
        line += static_cast<char>(byte[0]);
        if (byte[0] == '\n') break;
    }
    return line;
}

}  // namespace tandrel::log_util
