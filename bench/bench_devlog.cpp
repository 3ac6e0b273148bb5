// Device-log throughput: decode and render a 64 MiB log of mixed records, in process and through
// `log_util -i`, next to `xxd -p` over the same file as the yardstick. Prints MB/s of log input.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tools/devlog/log_codes.h"
#include "tools/devlog/log_decoder.h"
#include "tools/devlog/log_render.h"
#include "tools/devlog/log_text.h"

extern char** environ;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
namespace devlog = tandrel::devlog;

constexpr std::size_t LOG_SIZE = 64u << 20;
constexpr int RUNS = 3;

// Appends the low `width` bytes, least significant first: 0x0102 with width 2 gives 02 01. The
// multiplication binds tighter than the shift, and width must not exceed 8, the size of the value.
void put_le(Bytes& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> 8 * i));
}

// A record is an 8-byte header (time, payload length, code), the payload and zero padding. The
// length field holds the unpadded size in 16 bits, so `length` must equal payload.size() and stay
// below 65536.
void put_record(Bytes& out, std::uint32_t time, std::uint16_t code, const Bytes& payload,
                std::size_t length) {
    put_le(out, time, 4);
    put_le(out, length, 2);
    put_le(out, code, 2);
    out.insert(out.end(), payload.begin(), payload.end());
    // Pads to a multiple of four: a 5-byte payload gets 3 zeros, an 8-byte one gets none because
    // of the outer modulo. The header is itself 8 bytes, so the next record starts aligned.
    out.resize(out.size() + (4 - payload.size() % 4) % 4, 0);
}

// Every listed code with its own layout, plus user codes, unlisted codes, size mismatches, unnamed
// reset reasons and codes that carry a payload where none belongs.
Bytes make_log(std::size_t size) {
    // The fixed seed makes repeated runs of one build measure the same log.
    std::mt19937 random(12345);
    auto bytes_of = [&random](std::size_t n) {
        Bytes b(n);
        for (auto& byte : b) byte = static_cast<std::uint8_t>(random());
        return b;
    };
    Bytes log;
    // The loop checks the size before it appends, so the last record may pass the target. The
    // slack covers even the largest one a 16-bit length allows, 8 + 65535 + 1 bytes, without a
    // reallocation.
    log.reserve(size + 70000);
    std::uint32_t time = 1700000000;
    while (log.size() < size) {
        time += random() % 600;
        // Three of the eight draws go to listed codes with fitting payloads; the other five kinds
        // get one draw each.
        switch (random() % 8) {
            case 0:
            case 1:
            case 2: {  // a listed code with a payload that fits
                const auto& code = devlog::errors[random() % devlog::errors.size()];
                Bytes payload = bytes_of(code.layout_size());
                // Four random bytes would almost never form a small number, so the reason is drawn
                // from 0 to 11 with the upper bytes zero.
                if (code.code == devlog::CODE_RESET_REASON)
                    payload = {std::uint8_t(random() % 12), 0, 0, 0};
                put_record(log, time, code.code, payload, payload.size());
                break;
            }
            case 3: {  // user code
                const auto length = random() % 24;
                // Codes run from 128 to 383 and payloads from 0 to 23 bytes, so padding of every
                // size occurs.
                put_record(log, time, static_cast<std::uint16_t>(128 + random() % 256),
                           bytes_of(length), length);
                break;
            }
            case 4: {  // unlisted code, with or without payload
                const auto length = random() % 3 == 0 ? 0 : random() % 16;
                // Draws from 16 to 127 or from 384 to 65535, which leaves out the user codes
                // between them and still fits the 16-bit field.
                const auto code = random() % 2 ? 16 + random() % 112 : 384 + random() % 65152;
                put_record(log, time, static_cast<std::uint16_t>(code), bytes_of(length), length);
                break;
            }
            case 5: {  // listed code whose payload does not match its layout
                const auto code = static_cast<std::uint16_t>(random() % 2 ? 4 : 383);
                const auto length = 4 + random() % 8;
                put_record(log, time, code, bytes_of(length), length);
                break;
            }
            case 6:  // codes without layout, with a payload
                put_record(log, time, 5, bytes_of(8), 8);
                break;
            default:  // the most common record on a real module
                put_record(log, time, 11, bytes_of(4), 4);
                break;
        }
    }
    return log;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double mb_per_s(std::size_t bytes, double seconds) {
    // Megabytes are decimal here, so the 64 MiB log counts as about 67.1 MB.
    return bytes / 1e6 / seconds;
}

// Runs argv with standard output to /dev/null; returns the best wall time of RUNS, or a negative
// number when the program did not run cleanly.
double time_command(const std::vector<std::string>& args) {
    // posix_spawnp wants non-const pointers but does not write through them. They borrow the
    // strings in `args`, which outlive the loop, and the list must end with a null pointer.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    double best = 1e9;
    for (int run = 0; run < RUNS; ++run) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        const auto start = Clock::now();
        pid_t pid = 0;
        // The search through PATH finds a bare name such as xxd, while a name with a slash is used
        // as it is. Errors come back as the return value, not in errno. The measured time includes
        // starting the process and waiting for its exit.
        const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) return -1;
        int status = 0;
        waitpid(pid, &status, 0);
        const double elapsed = seconds_since(start);
        // A signal or a nonzero exit code voids the whole measurement, even if earlier runs
        // succeeded. This also catches a child that starts but cannot execute the program.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
        best = std::min(best, elapsed);
    }
    return best;
}

template <typename F>
double best_of(F&& body) {
    // Starts above any realistic time so that the first run replaces it. The minimum is kept
    // because other load on the machine can only lengthen a run.
    double best = 1e9;
    for (int run = 0; run < RUNS; ++run) {
        const auto start = Clock::now();
        body();
        best = std::min(best, seconds_since(start));
    }
    return best;
}

}  // namespace

int main() {
    const Bytes log = make_log(LOG_SIZE);
    // mkstemp replaces the six X characters in place, so this must be a writable array; the name
    // is used again by the later measurements.
    char path[] = "/tmp/bench_devlog_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 || write(fd, log.data(), log.size()) != static_cast<ssize_t>(log.size())) {
        std::perror("bench_devlog: temporary log");
        return 1;
    }
    close(fd);

    // Decoded once outside the timed sections, just to report the number of records.
    const auto entries = devlog::decode_log(log);
    fmt::print("log: {:.1f} MB, {} records\n", log.size() / 1e6, entries.size());

    // Set by the first measurement and used as the reference for the next two, so that one has to
    // run first.
    std::size_t text_size = 0;
    const double entries_time = best_of([&] {
        const std::string text = devlog::log_to_string(devlog::decode_log(log));
        text_size = text.size();
    });
    fmt::print("decode_log + log_to_string: {:8.1f} MB/s  ({:.1f} MB of text)\n",
               mb_per_s(log.size(), entries_time), text_size / 1e6);

    // The callback adds up piece lengths without storing the text, so this figure excludes
    // building one large output string.
    const double render_time = best_of([&] {
        std::size_t size = 0;
        devlog::render_log(log, [&size](std::string_view piece) { size += piece.size(); });
        // All rendering paths must yield the same amount of text; a mismatch would make their
        // speeds incomparable. abort() also works in builds where assert is disabled.
        if (size != text_size) std::abort();
    });
    fmt::print("render_log (in memory):     {:8.1f} MB/s\n", mb_per_s(log.size(), render_time));

    // What a command-line decoder does: read the file in pieces into one reused buffer.
    const double stream_time = best_of([&] {
        std::size_t size = 0;
        // The pieces are cut at 1 MiB without regard to record boundaries, so a record can be
        // split across two feed() calls and the stream has to join it.
        devlog::LogTextStream stream([&size](std::string_view piece) { size += piece.size(); });
        std::vector<std::uint8_t> buffer(1 << 20);
        const int in = open(path, O_RDONLY);
        // End of file and a read error both end the loop; after an error the size check below
        // would notice missing text.
        for (ssize_t n; (n = read(in, buffer.data(), buffer.size())) > 0;)
            stream.feed(std::span(buffer).first(static_cast<std::size_t>(n)));
        close(in);
        // Must come before the size comparison, since the text is not complete until the stream
        // has been told that the input ended.
        stream.finish();
        if (size != text_size) std::abort();
    });
    fmt::print("LogTextStream from file:    {:8.1f} MB/s\n", mb_per_s(log.size(), stream_time));

#ifdef TANDREL_LOG_UTIL
    // Checking first lets the output tell a tool that was not built from one that ran and failed.
    if (access(TANDREL_LOG_UTIL, X_OK) == 0) {
        const double t = time_command({TANDREL_LOG_UTIL, "-i", path});
        if (t < 0) {
            fmt::print("log_util -i FILE:           failed to run\n");
        } else {
            fmt::print("log_util -i FILE:           {:8.1f} MB/s\n", mb_per_s(log.size(), t));
        }
    } else {
        fmt::print("log_util -i FILE:           skipped ({} not built)\n", TANDREL_LOG_UTIL);
    }
#endif
    const double xxd = time_command({"xxd", "-p", path});
    if (xxd < 0) {
        fmt::print("xxd -p FILE:                skipped (xxd not available)\n");
    } else {
        fmt::print("xxd -p FILE:                {:8.1f} MB/s\n", mb_per_s(log.size(), xxd));
    }
    // The commands above open the log by name, so it can be removed only after the last of them.
    unlink(path);
    return 0;
}
