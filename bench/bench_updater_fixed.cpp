// Fixed time of the command-line updater, side by side in one run (the machine may be loaded, so
// the ratios are the figures):
//  1. `updater -p PORT -f IMAGE` into an unpaced module_sim (the whole process: open, capture,
//     program) against lrzsz's `sx` sending the same image into the same simulator after the same
//     image command; the difference is what the updater adds beside the transfer;
//  2. `updater -k` against a C++ hello world built with the same flags (goal <= 1.5 x); a hello
//     without the C++ streams is printed beside it.
// Usage: bench_updater_fixed [ROUNDS] [IMAGE_BYTES]
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "sim/sim_process.h"
#include "tests/support/process_runner.h"

extern char** environ;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Byte by byte, so that nothing after the marker is taken off the line.
void read_until(int fd, const std::string& marker) {
    std::string seen;
    auto deadline = Clock::now() + 5s;
    while (seen.find(marker) == std::string::npos) {
        if (Clock::now() > deadline)
            throw std::runtime_error("no '" + marker + "' from module_sim");
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c;
        if (::read(fd, &c, 1) == 1) seen.push_back(c);
    }
}

// The capture's bytes and the image command by hand, then sx; timed from the first byte to the
// end of sx.
double run_sx(const std::string& port, const fs::path& image) {
    int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) throw std::runtime_error("cannot open " + port);
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd, TCSANOW, &tio);
    const auto t0 = Clock::now();
    if (::write(fd, "U", 1) != 1) throw std::runtime_error("write failed");
    read_until(fd, "Autobaud locked\r\n");
    if (::write(fd, "a4000", 5) != 5) throw std::runtime_error("write failed");
    read_until(fd, "Ready\r\n");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string image_text = image.string();
    std::vector<char*> argv{const_cast<char*>("sx"), const_cast<char*>("-q"), image_text.data(),
                            nullptr};
    pid_t pid = -1;
    int err = ::posix_spawnp(&pid, "sx", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        ::close(fd);
        throw std::runtime_error(std::string("cannot run sx: ") + std::strerror(err));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double s = seconds_since(t0);
    ::close(fd);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("sx failed");
    return s;
}

double run(const std::string& program, const std::vector<std::string>& args,
           const std::string& must_say = {}) {
    const auto t0 = Clock::now();
    auto r = tandrel::test::run_process(program, args);
    const double s = seconds_since(t0);
    if (!r.exited || r.exit_code != 0 || r.out.find(must_say) == std::string::npos)
        throw std::runtime_error(program + " failed: " + r.out + r.err);
    return s;
}

// One start of a program that needs no input, its output to /dev/null: fork, exec and wait, as
// `hyperfine -N` times a command.
double spawn(const std::string& program, const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto t0 = Clock::now();
    pid_t pid = -1;
    int err = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) throw std::runtime_error("cannot run " + program + ": " + std::strerror(err));
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double s = seconds_since(t0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(program + " failed");
    return s;
}

}  // namespace

int main(int argc, char** argv) try {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    const std::size_t size = argc > 2 ? std::stoul(argv[2]) : 128 * 1024;
    tandrel::test::TempDir dir, ports;
    setenv("HOME", dir.path().c_str(), 1);
    setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
    setenv("XDG_STATE_HOME", dir.file("state").c_str(), 1);
    const fs::path image = dir.file("image.bin");
    {
        std::ofstream out(image, std::ios::binary);
        for (std::size_t i = 0; i < size; ++i) out.put(char((i * 31 + i / 257) & 0xff));
    }
    tandrel::sim::SimProcess sim({}, ports.path());
    auto reset = [&] {
        sim.signal(SIGUSR1);
        std::this_thread::sleep_for(100ms);
    };

    std::vector<double> updater, sx, list, hello, hello_c;
    for (int i = 0; i < rounds; ++i) {
        reset();
        updater.push_back(
            run(TANDREL_UPDATER_PATH, {"-p", sim.port(), "-f", image.string()}, "Update done!"));
        reset();
        sx.push_back(run_sx(sim.port(), image));
    }
    run(TANDREL_UPDATER_PATH, {"-k"}, "Port");  // the table is there: -k works
    for (int i = 0; i < rounds * 20; ++i) {
        list.push_back(spawn(TANDREL_UPDATER_PATH, {"-k"}));
        hello.push_back(spawn(TANDREL_HELLO_PATH, {}));
        hello_c.push_back(spawn(TANDREL_HELLO_C_PATH, {}));
    }
    const double u = median(updater), s = median(sx), k = median(list), h = median(hello),
                 hc = median(hello_c);
    fmt::print("{} KiB image into an unpaced module_sim, median of {} rounds\n", size / 1024,
               rounds);
    fmt::print("  updater -f (whole process): {:7.1f} ms\n", u * 1000);
    fmt::print("  sx (U, a4000, then sx -q):  {:7.1f} ms\n", s * 1000);
    fmt::print("  updater - sx: {:+.1f} ms; updater / sx: x{:.2f}\n", (u - s) * 1000, u / s);
    fmt::print(
        "updater -k {:.2f} ms, C++ hello {:.2f} ms (fork, exec, wait): x{:.2f} (goal <= 1.5)\n",
        k * 1000, h * 1000, k / h);
    fmt::print("  a hello without the C++ streams (puts) {:.2f} ms: updater -k x{:.2f}\n", hc * 1000,
               k / hc);
    return 0;
} catch (const std::exception& e) {
    fmt::print(stderr, "bench_updater_fixed: {}\n", e.what());
    return 1;
}
