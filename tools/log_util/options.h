#pragma once
// log_util's command line: the option table, reading it, and the checks made before any port is
// touched.
#include <optional>
#include <string>

namespace tandrel::log_util {

inline constexpr const char* NO_PORT = "None";  // the port option's default, also as a value
inline constexpr const char* DEFAULT_OUTPUT_FILE = "log.bin";
inline constexpr unsigned DEFAULT_BAUDRATE = 115200;

struct Options {
    std::optional<std::string> input_file;          // -i
    std::string output_file = DEFAULT_OUTPUT_FILE;  // -o
    std::string port = NO_PORT;                     // -p
    bool wait = false;                              // -w
    bool purge = false;                             // -x
    unsigned baudrate = DEFAULT_BAUDRATE;           // -b
    bool default_port = false;                      // -d
    bool output_given = false;                      // -o named on the command line
    bool record = false;                            // --record: the purge into the unit history

    // -i given with a name: decode that file instead of reading the module.
    bool decode_only() const { return input_file && !input_file->empty(); }
};

// Reads the command line. -h/--help prints the help and exits 0; a command line that does not fit
// prints the usage and an error line to standard error and exits 2; a baud rate that is not a
// whole number above 0, or an empty output file name where the log would be stored, is reported
// on standard error with status 1.
Options parse_options(int argc, char** argv);

// A baud rate: decimal digits, optionally with blanks around and a leading "+", above 0 and within
// what a serial port can be asked for; nullopt otherwise.
std::optional<unsigned> parse_baudrate(const std::string& text);

}  // namespace tandrel::log_util
