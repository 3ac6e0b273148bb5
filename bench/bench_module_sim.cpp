// Shows that module_sim paces its line right and is never the bottleneck without pacing.
//  1. A 1 MiB XMODEM-CRC transfer sent by lrzsz's sx (128-byte blocks): at --baud 115200 it must
//     take the line's time, 134 bytes on the wire per 128 data bytes (133-byte block + ACK) at
//     10 bits per byte, plus the sender's turnaround per block; unpaced it must be far shorter,
//     with the simulator's own CPU time a small part of it.
//  2. One-way streams at --baud 115200, free of any turnaround: a log dump (module to host) and
//     bytes the module swallows until it unplugs (host to module), each against its wire time.
// Usage: bench_module_sim [XMODEM_BYTES [STREAM_BYTES]]   (defaults 1048576, 65536)
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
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

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tandrel::sim::SimProcess;

extern char** environ;

namespace {

constexpr unsigned BAUD = 115200;
constexpr double DATA_PER_BLOCK = 128.0;
constexpr double WIRE_PER_BLOCK = 134.0;  // SOH, number, complement, 128 data, CRC x2, ACK

class TempDir {
  public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "bench-sim-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// Reads byte by byte (so nothing after it is taken from the line) until `marker` has arrived.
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

int open_raw(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    ::cfsetspeed(&tio, B115200);
    ::tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

double wire_seconds(double bytes) {
    return bytes * 10.0 / BAUD;
}

std::vector<std::uint8_t> noise(std::uintmax_t size) {
    std::vector<std::uint8_t> v(size);
    std::uint32_t x = 2463534242u;  // xorshift: incompressible, reproducible
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x & 0xFF);
    }
    return v;
}

// CPU seconds (user + system) the process has used so far.
double cpu_seconds(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::string field;
    for (char c : stat.substr(close + 2)) {
        if (c == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field.push_back(c);
        }
    }
    // After the name: state is field 0, utime field 11, stime field 12.
    if (fields.size() < 13) return 0;
    double ticks = std::stod(fields[11]) + std::stod(fields[12]);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Result {
    double seconds;
    double sim_cpu;
};

Result transfer(const fs::path& image, std::uintmax_t size, const std::vector<std::string>& extra) {
    TempDir dir;
    fs::path images = dir.path / "images";
    std::vector<std::string> args{"--no-register", "--images", images.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    SimProcess sim(args, dir.path / "ports");

    int fd = open_raw(sim.port());

    if (::write(fd, "U", 1) != 1) throw std::runtime_error("write failed");
    read_until(fd, "locked\r\n");
    if (::write(fd, "a4000", 5) != 5) throw std::runtime_error("write failed");
    read_until(fd, "Ready\r\n");  // the "C" that follows is left for sx

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string image_text = image.string();
    std::vector<char*> argv{const_cast<char*>("sx"), const_cast<char*>("-q"), image_text.data(),
                            nullptr};
    double cpu_before = cpu_seconds(sim.pid());
    auto start = Clock::now();
    pid_t pid = -1;
    int err = ::posix_spawnp(&pid, "sx", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) throw std::runtime_error(std::string("cannot run sx: ") + std::strerror(err));
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double sim_cpu = cpu_seconds(sim.pid()) - cpu_before;
    ::close(fd);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("sx failed");
    sim.stop();

    fs::path stored = images / "0001-a4000.bin";
    std::uintmax_t padded = (size + 127) / 128 * 128;
    if (!fs::exists(stored) || fs::file_size(stored) != padded) {
        throw std::runtime_error("module_sim did not store the whole image");
    }
    return {seconds, sim_cpu};
}

// Module to host: the paced log dump of `size` log bytes, from "x" to its last byte.
double dump_stream(std::uintmax_t size, std::uintmax_t& wire_bytes) {
    TempDir dir;
    fs::path log = dir.path / "log.bin";
    {
        auto bytes = noise(size);
        std::ofstream(log, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(size));
    }
    SimProcess sim({"--no-register", "--baud", std::to_string(BAUD), "--log", log.string()},
                   dir.path / "ports");
    int fd = open_raw(sim.port());
    if (::write(fd, "U", 1) != 1) throw std::runtime_error("write failed");
    read_until(fd, "locked\r\n");
    wire_bytes = 2 * size + 2 * ((size + 31) / 32);  // hex digits and a CR LF per 32 bytes
    std::vector<char> buffer(65536);
    std::uintmax_t got = 0;
    auto start = Clock::now();
    if (::write(fd, "x", 1) != 1) throw std::runtime_error("write failed");
    while (got < wire_bytes) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) throw std::runtime_error("log dump stalled");
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) throw std::runtime_error("log dump read failed");
        got += static_cast<std::uintmax_t>(n);
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    return seconds;
}

// Host to module: `size` bytes written to a module running its application (which ignores them)
// until it unplugs on the last one.
double host_stream(std::uintmax_t size) {
    TempDir dir;
    SimProcess sim({"--no-register", "--baud", std::to_string(BAUD), "--start", "app",
                    "--app-interval", "3600000", "--unplug-after", std::to_string(size)},
                   dir.path / "ports");
    int fd = open_raw(sim.port());
    read_until(fd, "\r\n");  // the application's first line
    auto bytes = noise(size);
    auto start = Clock::now();
    std::size_t sent = 0;
    while (sent < bytes.size()) {  // blocks while the pty buffer is full: the module reads paced
        ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0) throw std::runtime_error("write failed before the module had taken everything");
        sent += static_cast<std::size_t>(n);
    }
    for (;;) {  // the module unplugs on the last byte: a hang-up here
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) throw std::runtime_error("module did not take the bytes");
        char c;
        if ((p.revents & (POLLHUP | POLLERR)) || ::read(fd, &c, 1) <= 0) break;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    if (sim.wait(std::chrono::seconds(5)) != std::optional<int>(0)) {
        throw std::runtime_error("module_sim did not unplug cleanly");
    }
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::uintmax_t size = argc > 1 ? std::stoull(argv[1]) : 1024 * 1024;
        std::uintmax_t stream = argc > 2 ? std::stoull(argv[2]) : 64 * 1024;
        TempDir dir;
        fs::path image = dir.path / "image.bin";
        {
            auto bytes = noise(size);
            std::ofstream(image, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(size));
        }
        double blocks = std::ceil(static_cast<double>(size) / DATA_PER_BLOCK);
        double theory = wire_seconds(blocks * WIRE_PER_BLOCK);

        fmt::print("XMODEM-CRC transfer of {} bytes ({} blocks) by sx into module_sim\n", size,
                   static_cast<long>(blocks));
        fmt::print("  wire time at {} baud:   {:7.2f} s  ({:.0f} data bytes/s)\n", BAUD, theory,
                   static_cast<double>(size) / theory);
        auto unpaced = transfer(image, size, {});
        fmt::print(
            "  unpaced:                  {:7.2f} s  ({:.0f} data bytes/s, {:.1f}x the line; "
            "simulator CPU {:.2f} s = {:.0f}% of it)\n",
            unpaced.seconds, static_cast<double>(size) / unpaced.seconds, theory / unpaced.seconds,
            unpaced.sim_cpu, 100.0 * unpaced.sim_cpu / unpaced.seconds);
        auto paced = transfer(image, size, {"--baud", std::to_string(BAUD)});
        fmt::print(
            "  --baud {}:            {:7.2f} s  ({:.0f} data bytes/s, {:+.2f}% against the "
            "wire time = {:.0f} us turnaround per block)\n",
            BAUD, paced.seconds, static_cast<double>(size) / paced.seconds,
            100.0 * (paced.seconds - theory) / theory, 1e6 * (paced.seconds - theory) / blocks);

        fmt::print("One-way streams at {} baud (no turnaround)\n", BAUD);
        std::uintmax_t dump_bytes = 0;
        double dump = dump_stream(stream, dump_bytes);
        fmt::print(
            "  module to host, log dump of {} bytes ({} on the wire): {:.3f} s, wire time "
            "{:.3f} s ({:+.2f}%)\n",
            stream, dump_bytes, dump, wire_seconds(static_cast<double>(dump_bytes)),
            100.0 * (dump / wire_seconds(static_cast<double>(dump_bytes)) - 1.0));
        double host = host_stream(stream);
        fmt::print("  host to module, {} bytes: {:.3f} s, wire time {:.3f} s ({:+.2f}%)\n", stream,
                   host, wire_seconds(static_cast<double>(stream)),
                   100.0 * (host / wire_seconds(static_cast<double>(stream)) - 1.0));
        return 0;
    } catch (const std::exception& e) {
        fmt::print(stderr, "bench_module_sim: {}\n", e.what());
        return 1;
    }
}
