/*
 * Runs a simulator as a child process and stands in for a plugged-in unit. The constructor returns
 * once the simulator has printed its port names, so a test can use them at once. What the unit did
 * is read back from files under the test's folder, not from the process, so received() and
 * events() still answer after unplug().
 */
#include "tests/station/units.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tandrel::test {

SimUnit::SimUnit(const TempDir& dir, Kind kind, std::string slot, std::vector<std::string> extra,
                 std::string ports_dir, std::string trace_file)
    : _trace_file(std::move(trace_file)) {
    static int counter = 0;
    // The counter runs over the whole test program, so two units on one slot get separate folders,
    // such as images-2-4-1 and images-2-4-2.
    _images = dir.file("images-" + slot + "-" + std::to_string(++counter));
    if (ports_dir.empty()) ports_dir = dir.file("ports");
    std::vector<std::string> args{"--exit-with-parent", "--ports-dir", ports_dir};
    std::string program;
    int lines = 1;
    if (kind == Kind::KIT) {
        program = TANDREL_MODULE_SIM_PATH;
        args.insert(args.end(), {"--device", "kit", "--location", slot + ":1.0", "--images", _images});
    } else {
        // The adapter on interface 3, its module on interface 0 of the same device.
        program = TANDREL_ADAPTER_SIM_PATH;
        args.insert(args.end(), {"--also-module", "--location", slot + ":1.3", "--store", _images + "-ble"});
        lines = 2;
    }
    args.insert(args.end(), extra.begin(), extra.end());
    ProcessOptions options;
    if (!_trace_file.empty()) {
        // A file, not the pipe: nobody reads the pipe while the unit runs, and the trace of a few
        // images would fill it and stall the simulator.
        args.push_back("--trace");
        options.stderr_file = _trace_file;
    }
    _process = std::make_unique<Process>(program, args, options);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto count = [&] { return std::count(_process->out().begin(), _process->out().end(), '\n'); };
    while (count() < lines) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the simulator did not start: " + _process->err());
        // A pause of up to 20 ms; the line count in the loop condition decides when to stop.
        _process->wait_for_stdout("\n\n", std::chrono::milliseconds(20));
    }
    std::istringstream in(_process->out());
    // The adapter's line comes first and must be taken before the module's.
    if (kind == Kind::CORVANE) std::getline(in, _adapter_port);
    std::getline(in, _module_port);
}

SimUnit::~SimUnit() { unplug(); }

int SimUnit::pid() const { return _process ? static_cast<int>(_process->pid()) : -1; }

// A second call, such as the destructor's after a test's own, finds no process and returns.
void SimUnit::unplug() {
    if (!_process) return;
    _process->send_signal(SIGTERM);
    _process->wait(std::chrono::seconds(5));
    _process.reset();
}

std::vector<std::string> SimUnit::events() const {
    std::vector<std::string> events;
    if (_trace_file.empty()) return events;
    std::ifstream in(_trace_file);
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find(" -- ");
        // The 4 skips the separator itself; lines without one are dropped.
        if (at != std::string::npos) events.push_back(line.substr(at + 4));
    }
    return events;
}

std::vector<std::string> SimUnit::received() const {
    std::vector<std::string> files;
    std::error_code ec;
    // With the error code, a missing folder gives an empty list instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(_images, ec))
        files.push_back(entry.path().string());
    // Directory order is unspecified; the numbered names sort into order of arrival.
    std::sort(files.begin(), files.end());
    std::vector<std::string> contents;
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        contents.push_back(s.str());
    }
    return contents;
}

}  // namespace tandrel::test
