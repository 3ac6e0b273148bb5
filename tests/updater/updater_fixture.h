#pragma once
// Runs the built updater as a process in a private world: its own virtual-port folder (where
// simulated modules register), an empty sysfs tree (so the machine's own serial ports stay out),
// and a fixed help width.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/sim_process.h"
#include "tests/support/merged_image.h"
#include "tests/support/process_runner.h"

namespace tandrel::test {

class UpdaterTest : public ::testing::Test {
  protected:
    UpdaterTest();

    static std::string updater_path();
    ProcessOptions options(std::vector<std::string> extra_env = {}) const;
    ProcessResult run(const std::vector<std::string>& args,
                      std::vector<std::string> extra_env = {});
    std::unique_ptr<Process> start(const std::vector<std::string>& args,
                                   std::vector<std::string> extra_env = {});
    // A simulated module, plugged in (registered in this test's port folder).
    std::unique_ptr<tandrel::sim::SimProcess> plug(std::vector<std::string> sim_args = {});

    // Where the simulator stores received images (pass "--images", images_dir() to plug()).
    std::string images_dir() const { return dir.file("images"); }
    // The image the simulator stored as number `sequence` for `command`, once it is there.
    std::string received_image(int sequence, const std::string& command) const;
    // Names of the files the simulator stored, sorted.
    std::vector<std::string> received_files() const;

    std::string write_bytes(const std::string& name, const std::string& bytes) const;

    TempDir dir{"tandrel-updater"};
    std::string ports_dir;
    std::string sysfs_dir;
};

// `size` bytes of a fixed pseudo-random pattern (seeded), as a byte string.
std::string pattern_bytes(std::size_t size, std::uint32_t seed);
// What an XMODEM receiver keeps of an image: the bytes filled up with 0xFF to a multiple of 128.
std::string padded_to_block(std::string bytes);

}  // namespace tandrel::test
