#pragma once
// Runs the built log_util as a process in a private world: its own virtual-port folder (where
// simulated modules register), an empty sysfs tree (so the machine's own serial ports stay out),
// a private working folder and a fixed help width. Also builds event logs and the text the tool
// must print for them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/sim_process.h"
#include "tests/support/process_runner.h"

namespace tandrel::test {

using namespace std::chrono_literals;

inline constexpr auto OUTPUT_WAIT = 10s;

class LogUtilTest : public ::testing::Test {
  protected:
    LogUtilTest();

    static std::string log_util_path();
    ProcessOptions options(std::string stdin_data = {}, bool keep_stdin_open = false) const;
    ProcessResult run(const std::vector<std::string>& args, std::string stdin_data = {});
    std::unique_ptr<Process> start(const std::vector<std::string>& args,
                                   bool keep_stdin_open = false);
    // A simulated module, plugged in (registered in this test's port folder).
    std::unique_ptr<tandrel::sim::SimProcess> plug(std::vector<std::string> sim_args = {});
    // A simulated module whose log "x" dumps is `log`.
    std::unique_ptr<tandrel::sim::SimProcess> plug_with_log(const std::string& log,
                                                            std::vector<std::string> sim_args = {});

    std::string write_bytes(const std::string& name, const std::string& bytes) const;

    TempDir dir{"tandrel-log-util"};
    std::string ports_dir;
    std::string sysfs_dir;
    std::string work_dir;  // the tool's working folder
};

// One record: time stamp, payload length, code (little-endian), payload, fill to a multiple of 4.
std::string log_record(std::uint32_t timestamp, std::uint16_t code, const std::string& payload,
                       std::uint16_t length);
std::string log_record(std::uint32_t timestamp, std::uint16_t code, const std::string& payload);
// A log of `records` records of every kind: listed codes that decode, size mismatches, user and
// unknown codes, payloads with fill; records differ in size so they cut any chunk boundary.
std::string mixed_log(std::size_t records, std::uint32_t seed = 1);

// What log_util prints for a log: the decoder's text rendering and a line end.
std::string decoded_text(const std::string& log);

// What log_util prints while it reads a module's log at `port` into `file` and decodes it.
std::string reading_output(const std::string& port, const std::string& file, const std::string& log,
                           unsigned baudrate = 115200);

}  // namespace tandrel::test
