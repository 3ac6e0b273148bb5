#pragma once
// The log tool's own way to the module's bootloader: open the port (optionally waiting for it),
// then make the bootloader listen, asking the user to reset the module if it does not answer.
#include <stop_token>
#include <string>

#include "tools/device/serial_port.h"
#include "tools/log_util/hot_plug.h"

namespace tandrel::log_util {

// Opens `name` at `baudrate`, 8N1 without flow control, with the 0.5 s read time-out. With
// `wait`, prints "Waiting for serial port <name>" and tries again every 0.5 s until it opens;
// without, the SerialError of the failed open propagates. Throws CancelledError when `stop` is
// requested.
void open_port(tandrel::device::SerialPort& port, const std::string& name, unsigned baudrate,
               bool wait, const Print& print, std::stop_token stop);

// Sends the autobaud character "U" until a reply line names the bootloader or calls "U" an
// unknown command. If the first three lines after the first "U" do not, prints "Please reset the
// device", then "." after each unanswered attempt (about one a second) and a line end once it
// answers. Leaves no reply lines of its own waiting in the input. Serial errors propagate;
// throws CancelledError when `stop` is requested.
void capture_bootloader(tandrel::device::SerialPort& port, const Print& print,
                        std::stop_token stop);

}  // namespace tandrel::log_util
