/*
 * Runs the adapter simulator as a child process and turns what it leaves behind into values that
 * tests can compare. The constructor returns only once the port lines have been printed. After
 * that, the event log and the image store are read afresh from the test's directory at each call,
 * so results grow while the simulator works. The free functions make repeatable image data and put
 * it on disk.
 */
#include "tests/ble/adapter_fixture.h"

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace tandrel::test {

AdapterSim::AdapterSim(const TempDir& dir, std::vector<std::string> args, bool register_port)
    : _dir(dir) {
    std::vector<std::string> all{
        "--exit-with-parent", "--events",    dir.file("events.txt"), "--store",
        dir.file("store"),    "--ports-dir", dir.file("ports")};
    if (!register_port) all.push_back("--no-register");
    all.insert(all.end(), args.begin(), args.end());
    _process = std::make_unique<Process>(TANDREL_ADAPTER_SIM_PATH, all);
    // With this option the simulator prints a second port line, which has to be waited for as
    // well.
    const bool two = std::find(args.begin(), args.end(), "--also-module") != args.end();
    const auto lines = [&] {
        return static_cast<int>(std::count(_process->out().begin(), _process->out().end(), '\n'));
    };
    const int wanted = two ? 2 : 1;
    // Reads output in short waits until the port lines are complete or the time is up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lines() < wanted) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("adapter_sim did not print its port: " + _process->err());
        // This is only a way to collect output for up to 20 ms; the loop counts the lines itself,
        // so the result is not needed.
        _process->wait_for_stdout("\n\n", std::chrono::milliseconds(20));
    }
    std::istringstream in(_process->out());
    std::getline(in, _port);
    if (two) std::getline(in, _module_port);
}

AdapterSim::~AdapterSim() {
    // Asks for an orderly end and gives it up to 5 s.
    _process->send_signal(SIGTERM);
    _process->wait(std::chrono::seconds(5));
}

std::vector<std::string> AdapterSim::events() const {
    std::vector<std::string> lines;
    // If the log does not exist yet, the stream yields no lines and the result is empty.
    std::ifstream in(_dir.file("events.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::pair<std::size_t, std::size_t>> AdapterSim::payloads() const {
    static const std::regex PAYLOAD(R"(payload (\d+) bytes in (\d+) packets)");
    std::vector<std::pair<std::size_t, std::size_t>> result;
    for (const auto& line : events()) {
        std::smatch m;
        // The whole line has to match: "payload 300 bytes in 2 packets" gives {300, 2}, other
        // events are skipped.
        if (std::regex_match(line, m, PAYLOAD))
            result.emplace_back(std::stoul(m[1].str()), std::stoul(m[2].str()));
    }
    return result;
}

std::vector<Bytes> AdapterSim::stored_images() const {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // The error code keeps a missing store directory from throwing; the list is then empty.
    for (const auto& entry : std::filesystem::directory_iterator(_dir.file("store"), ec)) {
        if (entry.path().extension() == ".bin") files.push_back(entry.path());
    }
    // Directory order is unspecified, so sorting by path makes the result repeatable.
    std::sort(files.begin(), files.end());
    std::vector<Bytes> images;
    for (const auto& f : files) {
        const std::string text = read_file(f.string());
        images.emplace_back(text.begin(), text.end());
    }
    return images;
}

Bytes make_image(std::size_t size, unsigned salt) {
    Bytes image(size);
    // A xorshift generator: the same size and salt always give the same bytes. A state of zero
    // would stay zero, hence the nonzero start.
    std::uint32_t x = 2463534242u + salt;
    for (auto& b : image) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return image;
}

std::string write_image(const TempDir& dir, const Bytes& image, const std::string& name) {
    write_file(dir.file(name), std::string(image.begin(), image.end()));
    return dir.file(name);
}

}  // namespace tandrel::test
