#pragma once
// The updater's command line: the option table, reading it, and the baud-rate rule.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tandrel::updater {

inline constexpr const char* VERSION = "1.4";
inline constexpr const char* NO_PORT = "None";  // the port option's default, also as a value
inline constexpr long long MIN_BAUDRATE = 9600;
inline constexpr long long MAX_BAUDRATE = 921600;
inline constexpr long long DEFAULT_BAUDRATE = 115200;

struct Options {
    std::optional<std::string> system_image;               // -f
    std::optional<std::string> user_app;                   // -u
    std::optional<std::string> network_info;               // -n
    std::optional<std::string> merged_file;                // -m
    std::vector<std::pair<std::string, std::string>> raw;  // -r CMD FILE, in command-line order
    std::optional<std::string> test_image;                 // -t
    std::string port = NO_PORT;                            // -p
    bool wait = false;                                     // -w
    bool start = false;                                    // -s
    bool id = false;                                       // -i
    bool regcode = false;                                  // -c
    bool version = false;                                  // -v (the bootloader's)
    std::string baudrate =
        std::to_string(DEFAULT_BAUDRATE);  // -b, checked after the port is chosen
    bool default_port = false;             // -d
    bool listen_port = false;              // -l
    bool debug = false;                    // -x
    bool list_ports = false;               // -k
    bool json = false;                     // --json: progress as JSON lines
    bool record = false;                   // --record

    bool port_given() const { return port != NO_PORT; }
};

// Reads the command line. Prints the help and exits 0 for -h/--help; prints the usage and an
// error line to standard error and exits 2 for a command line that does not fit.
Options parse_options(int argc, char** argv);

// The baud rate as a whole number, or nullopt when the text is not one (as Python's int() reads
// it: blanks around, a sign, digits with single underscores between them). Empty means the
// default. Values beyond the long long range are clamped, which keeps them out of bounds.
std::optional<long long> parse_baudrate(const std::string& text);

}  // namespace tandrel::updater
