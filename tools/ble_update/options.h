#pragma once
// ble_update's command line.
#include <string>

namespace tandrel::ble_update {

inline constexpr const char* VERSION = "1.0";
inline constexpr const char* NO_PORT = "None";

struct Options {
    std::string image;           // IMAGE
    std::string port = NO_PORT;  // -p
    bool default_port = false;   // -d
    bool wait = false;           // -w
    bool json = false;           // --json: progress as JSON lines
    bool record = false;         // --record

    bool port_given() const { return port != NO_PORT; }
};

// Prints the help and exits 0 for -h; prints the usage and an error and exits 2 for a command
// line that does not fit.
Options parse_options(int argc, char** argv);

}  // namespace tandrel::ble_update
