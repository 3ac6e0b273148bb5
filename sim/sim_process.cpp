#include "sim/sim_process.h"

#include <unistd.h>

#include <csignal>
#include <stdexcept>

namespace tandrel::sim {

std::filesystem::path SimProcess::executable() {
    // Installed, module_sim sits beside the program that starts it (adapter_sim in /usr/bin); in
    // the build tree it is where this build made it.
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const auto beside = self.parent_path() / "module_sim";
        if (self.filename() != "module_sim" && ::access(beside.c_str(), X_OK) == 0) return beside;
    }
    return TANDREL_MODULE_SIM_PATH;
}

SimProcess::SimProcess(std::vector<std::string> args, std::filesystem::path ports_dir,
                       std::optional<std::filesystem::path> stderr_file)
    : _ports_dir(std::move(ports_dir)) {
    std::vector<std::string> argv{"--ports-dir", _ports_dir.string(), "--exit-with-parent"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    // A plugged-in device of whoever started it: our terminal, our signals, our diagnostics.
    options.inherit_stdin = true;
    options.own_group = false;
    options.inherit_stderr = !stderr_file;
    if (stderr_file) options.stderr_file = stderr_file->string();
    _process = std::make_unique<Process>(executable().string(), std::move(argv), options);

    // The port path is the first line of its standard output.
    const bool printed = _process->wait_for_stdout("\n", START_TIMEOUT);
    _port = _process->out().substr(0, _process->out().find('\n'));
    if (!printed && !_process->try_wait(std::chrono::milliseconds(0))) {
        stop();
        throw std::runtime_error("module_sim did not print its port in time");
    }
    if (!printed || _port.empty()) {
        int status = stop();
        throw std::runtime_error("module_sim ended (status " + std::to_string(status) +
                                 ") without printing its port");
    }
}

SimProcess::~SimProcess() {
    stop();
}

void SimProcess::signal(int sig) {
    if (_process && !_status) _process->send_signal(sig);
}

std::optional<int> SimProcess::wait(std::chrono::milliseconds timeout) {
    if (_process && !_status) _status = _process->try_wait(timeout);
    return _status;
}

int SimProcess::stop() {
    if (!_process) return _status.value_or(-1);
    if (!_status) {
        _process->send_signal(SIGTERM);
        if (!wait(STOP_TIMEOUT))
            _status = _process->wait(std::chrono::milliseconds(0)).status_code();
    }
    return _status.value_or(-1);
}

}  // namespace tandrel::sim
