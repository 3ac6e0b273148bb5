#pragma once
// Starts module_sim as a child process for tests of other subsystems: a simulated module plugged
// in for the life of the object, unplugged (SIGTERM) by stop() or the destructor.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/child_process.h"

namespace tandrel::sim {

class SimProcess {
  public:
    static constexpr std::chrono::seconds START_TIMEOUT{10};
    static constexpr std::chrono::seconds STOP_TIMEOUT{5};

    // Runs `module_sim --ports-dir <ports_dir> <args...>` and waits for its port path (the first
    // line of its standard output). Throws std::runtime_error when it exits or stays silent
    // instead. Its standard error goes to ours, so its diagnostics show in test output, or to
    // `stderr_file` (e.g. a --trace a test reads back).
    SimProcess(std::vector<std::string> args, std::filesystem::path ports_dir,
               std::optional<std::filesystem::path> stderr_file = std::nullopt);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The pseudo-terminal the simulated module sits behind.
    const std::string& port() const { return _port; }
    pid_t pid() const { return _process ? _process->pid() : -1; }
    const std::filesystem::path& ports_dir() const { return _ports_dir; }

    // Sends a signal (SIGUSR1 resets the module); does nothing once the process has ended.
    void signal(int sig);

    // Waits up to `timeout` for the process to end by itself (e.g. a simulated unplug) and returns
    // its status as stop() does, or nothing if it still runs.
    std::optional<int> wait(std::chrono::milliseconds timeout);

    // SIGTERM, then waits (SIGKILL after STOP_TIMEOUT). Returns the exit code, or 128 + the signal
    // number if a signal ended it. Idempotent: later calls return the same status.
    int stop();

    // The module_sim beside the running program, else the one this build made.
    static std::filesystem::path executable();

  private:
    std::unique_ptr<Process> _process;
    std::optional<int> _status;
    std::string _port;
    std::filesystem::path _ports_dir;
};

}  // namespace tandrel::sim
