#pragma once
// A simulated BLE adapter for one test: adapter_sim on a pseudo-terminal, registered in the
// test's own port folder, with its events and received images in the test's temporary folder.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process_runner.h"

namespace tandrel::test {

using Bytes = std::vector<std::uint8_t>;

class AdapterSim {
  public:
    // Starts adapter_sim with `args` and waits for its port line(s).
    AdapterSim(const TempDir& dir, std::vector<std::string> args, bool register_port = false);
    ~AdapterSim();

    const std::string& port() const { return _port; }
    // The module's port when started with --also-module.
    const std::string& module_port() const { return _module_port; }
    // Event lines written so far.
    std::vector<std::string> events() const;
    // "payload N bytes in P packets" events as {N, P}.
    std::vector<std::pair<std::size_t, std::size_t>> payloads() const;
    // The images the adapter stored, in order.
    std::vector<Bytes> stored_images() const;
    pid_t pid() const { return _process->pid(); }

  private:
    const TempDir& _dir;
    std::unique_ptr<Process> _process;
    std::string _port;
    std::string _module_port;
};

// Deterministic image bytes of the given size.
Bytes make_image(std::size_t size, unsigned salt = 0);
// Writes the image into the folder and returns its path.
std::string write_image(const TempDir& dir, const Bytes& image,
                        const std::string& name = "img.bin");

}  // namespace tandrel::test
