#pragma once
// What the BLE update does to its open adapter port beyond Asio's options, on the port's own
// handle: the exclusive claim, the RTS line and the last-chance abort write
// (adapter_port_lines_posix.cpp, adapter_port_lines_win32.cpp).
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include <asio/serial_port.hpp>

namespace tandrel::ble::lines {

using Handle = asio::serial_port::native_handle_type;

struct Failure {
    int code = 0;  // 0: done, or not supported by this kind of port
    std::string text;
};

// One program at a time on the adapter. Empty when claimed, else why not (not fatal).
std::string make_exclusive(Handle port);
// Gives the claim back before the port is closed.
void release_exclusive(Handle port);
// RTS low, as the adapter expects. Ports without modem lines (pseudo-terminals) are no failure.
Failure clear_rts(Handle port);
// Writes `bytes` without waiting longer than `limit`; false when the port refused or time ran
// out. Used when the update is being stopped, so nothing may block.
bool write_within(Handle port, std::span<const std::uint8_t> bytes,
                  std::chrono::milliseconds limit);

}  // namespace tandrel::ble::lines
