// Programs a 128 KiB image into one module_sim, then into eight at once, all paced at 115200
// baud, through the station engine, and prints wall time, units per hour, the station's CPU use
// while programming eight and its peak memory; then one unit at 115200 and at 921600 baud side by
// side against the wire time of its image (XMODEM: 133-byte blocks and their ACK, 10 bits per
// byte). Exits 1 when a target is missed:
//   eight in parallel <= 1.15 x one alone; CPU < 10 % of one core; peak memory < 150 MB;
//   one unit at 115200 >= 0.97 of the wire limit; at 921600 >= 7 x the rate at 115200.
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/sim_process.h"
#include "station/station.h"
#include "tools/device/port_enumeration.h"

using namespace std::chrono_literals;
using namespace tandrel::station;

namespace {

constexpr std::size_t IMAGE_SIZE = 128 * 1024;
constexpr double MAX_WALL_RATIO = 1.15;
constexpr double MAX_CPU_SHARE = 0.10;
constexpr double MAX_MEMORY_MB = 150;
constexpr double MIN_WIRE_SHARE = 0.97;
constexpr double MIN_FAST_SPEEDUP = 7.0;

// The image alone at the line's limit: each 128-byte block costs 133 bytes and its 1-byte ACK.
double wire_seconds(unsigned baud) {
    const double blocks = double((IMAGE_SIZE + 127) / 128);
    return blocks * 134 * 10 / baud;
}

// CPU time of this process alone, user plus system, over all its threads. The simulators run as
// processes of their own, so RUSAGE_SELF leaves their work out of the station's figure.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

// Linux reports ru_maxrss in KiB, so 51200 becomes 50.0. It is a high-water mark for the whole
// life of the process and never falls again.
double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

struct Run {
    double wall_s = 0;
    double cpu_s = 0;
    int passed = 0;
};

Run program(int units, const tandrel::engine::Job& job, const std::filesystem::path& base) {
    const auto ports = base / ("ports-" + std::to_string(units) + "-" + std::to_string(job.baud) +
                               "-" + std::to_string(std::rand()));
    std::filesystem::create_directories(ports);
    std::vector<std::unique_ptr<tandrel::sim::SimProcess>> sims;
    for (int i = 1; i <= units; ++i)
        sims.push_back(std::make_unique<tandrel::sim::SimProcess>(
            std::vector<std::string>{"--baud", std::to_string(job.baud), "--location",
                                     "1-1." + std::to_string(i) + ":1.0"},
            ports));
    std::mutex m;
    std::condition_variable cv;
    int ended = 0;
    Run run;
    StationOptions options;
    options.unit.ports = std::make_shared<tandrel::device::VirtualPortLister>(ports);
    options.unit.units_root = base / "data";
    Station station(job, options, [&](const Event& e) {
        if (e.kind != EventKind::RESULT) return;
        std::lock_guard lock(m);
        ++ended;
        run.passed += e.result == Result::PASS;
        if (e.result != Result::PASS) std::fprintf(stderr, "%s: %s\n", e.slot.c_str(), e.error().c_str());
        cv.notify_all();
    });
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    station.start();
    {
        std::unique_lock lock(m);
        cv.wait_for(lock, 10min, [&] { return ended == units; });
    }
    run.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    run.cpu_s = cpu_seconds() - cpu0;
    station.stop();
    return run;
}

}  // namespace

int main() {
    const auto base = std::filesystem::temp_directory_path() /
                      ("tandrel-bench-station-" + std::to_string(::getpid()));
    std::filesystem::create_directories(base);
    {
        std::ofstream image(base / "system.bin", std::ios::binary);
        for (std::size_t i = 0; i < IMAGE_SIZE; ++i) image.put(static_cast<char>(i * 37 + i / 256));
    }
    Job job;
    job.name = "bench";
    job.system_image = JobImage{base / "system.bin", {}};
    const tandrel::engine::Job images = prepare_station_job(job);

    const Run one = program(1, images, base);
    const Run eight = program(8, images, base);
    // One unit at each rate, alternating, best of three: the machine may be loaded.
    tandrel::engine::Job fast = images;
    fast.baud = 921600;
    double slow_s = 1e9, fast_s = 1e9;
    int unit_passed = 0;
    for (int i = 0; i < 3; ++i) {
        const Run s = program(1, images, base);
        const Run f = program(1, fast, base);
        unit_passed += s.passed + f.passed;
        slow_s = std::min(slow_s, s.wall_s);
        fast_s = std::min(fast_s, f.wall_s);
    }
    std::filesystem::remove_all(base);

    const double ratio = eight.wall_s / one.wall_s;
    const double per_hour_one = 3600.0 / one.wall_s;
    const double per_hour_eight = 8 * 3600.0 / eight.wall_s;
    const double cpu_share = eight.cpu_s / eight.wall_s;
    const double memory = peak_rss_mb();
    std::printf("station, %zu KiB system image at 115200 baud per unit\n", IMAGE_SIZE / 1024);
    std::printf("  one unit:    %.2f s wall, %.0f units/h, passed %d/1\n", one.wall_s, per_hour_one,
                one.passed);
    std::printf("  eight units: %.2f s wall, %.0f units/h, passed %d/8\n", eight.wall_s,
                per_hour_eight, eight.passed);
    std::printf("  eight / one wall time: %.3f (target <= %.2f); units per hour x%.2f (target >= 7)\n",
                ratio, MAX_WALL_RATIO, per_hour_eight / per_hour_one);
    std::printf("  station CPU while programming eight: %.1f %% of one core (target < %.0f %%)\n",
                cpu_share * 100, MAX_CPU_SHARE * 100);
    std::printf("  station peak memory: %.1f MB (target < %.0f MB)\n", memory, MAX_MEMORY_MB);
    const double slow_share = wire_seconds(115200) / slow_s;
    const double speedup = slow_s / fast_s;
    std::printf("  one unit at 115200: %.3f s, wire %.3f s: %.3f of the wire limit (target >= %.2f)\n",
                slow_s, wire_seconds(115200), slow_share, MIN_WIRE_SHARE);
    std::printf("  one unit at 921600: %.3f s, wire %.3f s: %.3f of the wire limit\n", fast_s,
                wire_seconds(921600), wire_seconds(921600) / fast_s);
    std::printf("  921600 / 115200 rate: x%.2f (target >= %.0f)\n", speedup, MIN_FAST_SPEEDUP);
    const bool ok = one.passed == 1 && eight.passed == 8 && ratio <= MAX_WALL_RATIO &&
                    cpu_share < MAX_CPU_SHARE && memory < MAX_MEMORY_MB && unit_passed == 6 &&
                    slow_share >= MIN_WIRE_SHARE && speedup >= MIN_FAST_SPEEDUP;
    std::printf("  %s\n", ok ? "all targets met" : "TARGET MISSED");
    return ok ? 0 : 1;
}
