#pragma once
// module_sim's command line.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sim/module_model.h"

namespace tandrel::sim {

struct SimOptions {
    std::string device = "kit";  // "kit" or "corvane": decides the USB identity
    int vid = 0;
    int pid = 0;
    std::string location;
    bool no_register = false;
    bool exit_with_parent = false;
    std::optional<std::filesystem::path> ports_dir;
    std::optional<std::filesystem::path> log_file;
    std::optional<std::filesystem::path> images_dir;
    std::optional<std::filesystem::path> reset_trigger;
    unsigned baud = 0;  // 0: as fast as the pseudo-terminal
    bool trace = false;
    ModuleConfig module;
};

// Parses the command line. Returns the options, or the exit status to end with (0 after --help,
// 2 after an invalid option, with the message already printed).
struct ParsedOptions {
    std::optional<SimOptions> options;
    int exit_code = 0;
};
ParsedOptions parse_options(int argc, char** argv);

}  // namespace tandrel::sim
