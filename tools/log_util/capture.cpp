#include "tools/log_util/capture.h"

#include "tools/device/errors.h"
#include "tools/log_util/line_read.h"
#include "tools/log_util/pause.h"

namespace tandrel::log_util {
namespace {

using tandrel::device::CancelledError;
using tandrel::device::SerialError;
using tandrel::device::SerialPort;

constexpr std::string_view AUTOBAUD = "U";
constexpr int FIRST_REPLY_LINES = 3;
// After a reset the greeting comes as several lines; the rest of it is read until the line is
// quiet, at most this many lines, so that none of it is taken for log data later.
constexpr int GREETING_TAIL_LINES = 8;

bool is_listening(const std::string& reply) {
    return reply.find("Bootloader") != std::string::npos ||
           reply.find("Unknown") != std::string::npos;
}

void send_autobaud(SerialPort& port) {
    port.write(AUTOBAUD);
    port.flush();
}

void drain_greeting(SerialPort& port, std::stop_token stop) {
    for (int i = 0; i < GREETING_TAIL_LINES && !read_line(port, stop).empty(); ++i) {
    }
    port.reset_input_buffer();
}

}  // namespace

void open_port(SerialPort& port, const std::string& name, unsigned baudrate, bool wait,
               const Print& print, std::stop_token stop) {
    if (!wait) return port.open(name, baudrate);
    print("Waiting for serial port " + name + "\n");
    for (;;) {
        if (stop.stop_requested()) throw CancelledError();
        try {
            return port.open(name, baudrate);
        } catch (const SerialError&) {
            pause_or_stop(RETRY_PAUSE, stop);
        }
    }
}

void capture_bootloader(SerialPort& port, const Print& print, std::stop_token stop) {
    port.reset_input_buffer();
    send_autobaud(port);
    std::string reply;
    for (int i = 0; i < FIRST_REPLY_LINES; ++i) reply += read_line(port, stop);
    if (is_listening(reply)) return;

    print("Please reset the device");
    for (;;) {
        send_autobaud(port);
        if (is_listening(read_line(port, stop))) break;
        pause_or_stop(RETRY_PAUSE, stop);
        print(".");
    }
    print("\n");
    drain_greeting(port, stop);
}

}  // namespace tandrel::log_util
