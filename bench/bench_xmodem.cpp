// XMODEM-CRC programming throughput of the bootloader client against module_sim.
//  1. A 1 MiB image programmed by ZentrikModuleUpdate::update_image into module_sim at
//     --baud 115200, as a fraction of the line's XMODEM-CRC limit (128 data bytes per 133-byte
//     block plus its ACK, 10 bits per byte: 11 004 B/s). Goal: at least 0.97. Shown for the whole
//     update_image (command exchange included) and for the data phase (first ACK to the end).
//     Also the median block: on a virtual machine the simulator's pacing timer now and then
//     wakes milliseconds late, which the mean carries but the sender does not cause.
//  2. The same image unpaced, in blocks per second, beside lrzsz's sx sending it to the same
//     simulator after the image command.
// Usage: bench_xmodem [IMAGE_BYTES]   (default 1048576)
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sim/sim_process.h"
#include "tools/device/module_update.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tandrel::device::ZentrikModuleUpdate;
using tandrel::sim::SimProcess;

extern char** environ;

namespace {

constexpr unsigned BAUD = 115200;
constexpr double LIMIT = 128.0 * BAUD / (134.0 * 10.0);  // data bytes per second

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "bench-xmodem-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

std::vector<char> noise(std::size_t size) {
    std::vector<char> v(size);
    std::uint32_t x = 2463534242u;  // xorshift: reproducible, incompressible
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<char>(x & 0xFF);
    }
    return v;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

struct Run {
    double whole;  // update_image, command exchange included
    double data;   // first ACK to the end
    std::uint64_t data_bytes;
    std::vector<double> block_us;  // time from one ACK to the next
};

Run program(const std::string& port, const fs::path& image) {
    std::vector<Clock::time_point> acks;
    std::uint64_t first_count = 0, last_count = 0;
    ZentrikModuleUpdate client(
        nullptr, nullptr,
        [&](std::uint64_t n) {
            acks.push_back(Clock::now());
            last_count = n;
            if (first_count == 0) first_count = n;
        },
        nullptr);
    client.open_serial_port(port, BAUD);
    client.capture_bootloader(port, BAUD);
    acks.reserve(1 << 16);
    auto start = Clock::now();
    client.update_image("s", image.string());
    auto end = Clock::now();
    client.close();
    Run r{seconds(end - start), seconds(end - acks.front()), last_count - first_count, {}};
    for (std::size_t i = 1; i < acks.size(); ++i)
        r.block_us.push_back(seconds(acks[i] - acks[i - 1]) * 1e6);
    return r;
}

void check_stored(const fs::path& file, std::uintmax_t size) {
    if (!fs::exists(file) || fs::file_size(file) != (size + 127) / 128 * 128) {
        throw std::runtime_error("module_sim did not store the whole image in " + file.string());
    }
}

// Byte by byte, so that nothing after the marker (the receiver's "C") is taken off the line.
void read_until(int fd, const std::string& marker) {
    std::string seen;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (seen.find(marker) == std::string::npos) {
        if (Clock::now() > deadline)
            throw std::runtime_error("no '" + marker + "' from module_sim");
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c;
        if (::read(fd, &c, 1) == 1) seen.push_back(c);
    }
}

// sx on the port after the image command; seconds from its start to its end.
double run_sx(const std::string& port, const fs::path& image) {
    int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) throw std::runtime_error("cannot open " + port);
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd, TCSANOW, &tio);
    if (::write(fd, "s", 1) != 1) throw std::runtime_error("write failed");
    read_until(fd, "Ready\r\n");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string image_text = image.string();
    std::vector<char*> argv{const_cast<char*>("sx"), const_cast<char*>("-q"), image_text.data(),
                            nullptr};
    auto start = Clock::now();
    pid_t pid = -1;
    int err = ::posix_spawnp(&pid, "sx", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        ::close(fd);
        throw std::runtime_error(std::string("cannot run sx: ") + std::strerror(err));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    double s = seconds(Clock::now() - start);
    ::close(fd);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("sx failed");
    return s;
}

}  // namespace

int main(int argc, char** argv) try {
    const std::size_t size = argc > 1 ? std::stoul(argv[1]) : 1u << 20;
    const double blocks = static_cast<double>((size + 127) / 128);
    TempDir dir;
    const fs::path image = dir.path / "image.bin";
    {
        auto bytes = noise(size);
        std::ofstream(image, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(size));
    }
    fmt::print("bench_xmodem: {} byte image, {:.0f} blocks\n", size, blocks);

    {
        const fs::path images = dir.path / "paced";
        SimProcess sim(
            {"--no-register", "--baud", std::to_string(BAUD), "--images", images.string()},
            dir.path / "ports-paced");
        Run r = program(sim.port(), image);
        check_stored(images / "0001-s.bin", size);
        const double whole_rate = static_cast<double>(size) / r.whole;
        const double data_rate = static_cast<double>(r.data_bytes) / r.data;
        const double block_limit_us = 128.0 / LIMIT * 1e6;
        std::vector<double> sorted = r.block_us;
        std::sort(sorted.begin(), sorted.end());
        auto at = [&](double q) {
            return sorted[static_cast<std::size_t>(q * (sorted.size() - 1))];
        };
        double late = 0, total = 0;
        for (double us : r.block_us) {
            total += us - block_limit_us;
            if (us - block_limit_us > 1000) late += us - block_limit_us;
        }
        fmt::print("paced at {} baud, XMODEM-CRC limit {:.0f} B/s (goal: 0.97 of it)\n", BAUD,
                   LIMIT);
        fmt::print("  update_image:  {:7.2f} s  {:7.0f} B/s  {:.4f} of the limit\n", r.whole,
                   whole_rate, whole_rate / LIMIT);
        fmt::print("  data phase:    {:7.2f} s  {:7.0f} B/s  {:.4f} of the limit\n", r.data,
                   data_rate, data_rate / LIMIT);
        fmt::print(
            "  block (ACK to ACK, line time {:.0f} us): median {:.0f} us = {:.4f} of the limit, "
            "p90 {:.0f} us, p99 {:.0f} us; blocks more than 1 ms late hold {:.0f}% of the "
            "time lost\n",
            block_limit_us, at(0.5), block_limit_us / at(0.5), at(0.9), at(0.99),
            total > 0 ? 100.0 * late / total : 0.0);
    }

    {
        const fs::path images = dir.path / "unpaced";
        SimProcess sim({"--no-register", "--images", images.string()}, dir.path / "ports-unpaced");
        Run r = program(sim.port(), image);
        check_stored(images / "0001-s.bin", size);
        double sx = run_sx(sim.port(), image);
        check_stored(images / "0002-s.bin", size);
        fmt::print("unpaced (as fast as the pseudo-terminal)\n");
        fmt::print("  update_image:  {:7.3f} s  {:8.0f} blocks/s\n", r.whole, blocks / r.whole);
        fmt::print("  data phase:    {:7.3f} s  {:8.0f} blocks/s\n", r.data,
                   static_cast<double>(r.data_bytes) / 128.0 / r.data);
        fmt::print("  sx -q:         {:7.3f} s  {:8.0f} blocks/s\n", sx, blocks / sx);
    }
    return 0;
} catch (const std::exception& e) {
    fmt::print(stderr, "bench_xmodem: {}\n", e.what());
    return 1;
}
