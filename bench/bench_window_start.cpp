// The window's start against a minimal Qt Widgets window, side by side in one run: each is a
// fresh process, timed from exec to its first window painted (the moment it prints; the process
// then exits at once).
// The machine may be loaded, so rounds alternate and the medians' ratio is the figure.
// Goal: the window <= 1.5 x the minimal one.
// Usage: bench_window_start [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/process_runner.h"

using Clock = std::chrono::steady_clock;

namespace {

struct Start {
    double painted;  // exec to the first paint
    double ended;    // exec to the process's end (its teardown included)
};

Start run(const std::string& program, const std::vector<std::string>& env) {
    tandrel::test::ProcessOptions options;
    options.env = env;
    const auto t0 = Clock::now();
    auto r = tandrel::test::run_process(program, {}, options);
    const double ended = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r.exited || r.exit_code != 0) throw std::runtime_error(program + " failed: " + r.err);
    long long painted_ns = 0;
    if (std::sscanf(r.out.c_str(), "painted %lld", &painted_ns) != 1)
        throw std::runtime_error(program + " did not say when it painted: " + r.out);
    const auto painted = Clock::time_point(std::chrono::nanoseconds(painted_ns));
    return {std::chrono::duration<double>(painted - t0).count(), ended};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) try {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
    tandrel::test::TempDir home;
    const std::vector<std::string> env{
        "HOME=" + home.path(),
        "XDG_CONFIG_HOME=" + home.file("config"),
        "XDG_DATA_HOME=" + home.file("data"),
        "XDG_STATE_HOME=" + home.file("state"),
        "XDG_CACHE_HOME=" + home.file("cache"),
        "TANDREL_VIRTUAL_PORTS=" + home.file("ports"),
        std::string("QT_QPA_PLATFORM=") +
            (std::getenv("DISPLAY")
                 ? std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "xcb"
                 : "offscreen"),
    };
    run(TANDREL_WINDOW_PROBE, env);  // the first start fills the caches (fonts, icons)
    run(TANDREL_MIN_WINDOW, env);
    std::vector<double> window, minimal, window_end, minimal_end;
    for (int i = 0; i < rounds; ++i) {
        const Start w = run(TANDREL_WINDOW_PROBE, env);
        const Start m = run(TANDREL_MIN_WINDOW, env);
        window.push_back(w.painted);
        minimal.push_back(m.painted);
        window_end.push_back(w.ended);
        minimal_end.push_back(m.ended);
    }
    const double w = median(window), m = median(minimal);
    fmt::print("exec to first window painted, median of {} rounds ({})\n", rounds, env.back());
    fmt::print("  Tandrel's window:      {:6.1f} ms\n", w * 1000);
    fmt::print("  minimal Qt window:     {:6.1f} ms\n", m * 1000);
    fmt::print("  ratio: x{:.2f} (goal <= 1.5)\n", w / m);
    // What a timing of the whole process shows; the runner reaps an ended child in 10 ms steps,
    // which adds the same few ms to both sides.
    fmt::print("exec to the process's end: {:.1f} vs {:.1f} ms (x{:.2f})\n",
               median(window_end) * 1000, median(minimal_end) * 1000,
               median(window_end) / median(minimal_end));
    return w / m <= 1.5 ? 0 : 1;
} catch (const std::exception& e) {
    fmt::print(stderr, "bench_window_start: {}\n", e.what());
    return 1;
}
