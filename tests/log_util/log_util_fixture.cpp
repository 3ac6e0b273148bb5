/*
 * Runs the tool against folders that belong to one test and builds the logs and texts that the
 * tests compare with. run() and start() both take their environment and working folder from
 * options(); run() returns the finished result, while start() hands back a live process. plug()
 * registers simulated modules in the ports_dir that options() passes to the tool, which is how the
 * tool finds them. log_record() and mixed_log() make raw logs, and decoded_text() and
 * reading_output() turn the same bytes into the expected output.
 */
#include "tests/log_util/log_util_fixture.h"

#include <filesystem>
#include <random>
#include <span>

#include "tools/devlog/log_decoder.h"
#include "tools/devlog/log_text.h"

namespace fs = std::filesystem;

namespace tandrel::test {

// The paths are built from `dir`, which must therefore stay declared before them in the class.
// work_dir has to exist before a process starts, as it becomes the child's current folder.
LogUtilTest::LogUtilTest()
    : ports_dir(dir.file("ports")), sysfs_dir(dir.file("sysfs")), work_dir(dir.file("work")) {
    fs::create_directories(ports_dir);
    fs::create_directories(sysfs_dir);
    fs::create_directories(work_dir);
}

std::string LogUtilTest::log_util_path() {
    // The two literals are joined by the compiler, so TANDREL_BINARY_DIR must expand to a string
    // literal.
    return TANDREL_BINARY_DIR "/tools/log_util/log_util";
}

ProcessOptions LogUtilTest::options(std::string stdin_data, bool keep_stdin_open) const {
    ProcessOptions o;
    // Purge copies and the history go to the test's own data folder.
    o.env = {"TANDREL_VIRTUAL_PORTS=" + ports_dir, "TANDREL_SYSFS_ROOT=" + sysfs_dir, "COLUMNS=80",
             "XDG_DATA_HOME=" + dir.file("data"), "TANDREL_HISTORY_DATABASE="};
    o.stdin_data = std::move(stdin_data);
    o.keep_stdin_open = keep_stdin_open;
    o.cwd = work_dir;
    return o;
}

ProcessResult LogUtilTest::run(const std::vector<std::string>& args, std::string stdin_data) {
    return run_process(log_util_path(), args, options(std::move(stdin_data)));
}

// Tests that answer a question later, through write_stdin(), must pass keep_stdin_open; no input
// is given at the start.
std::unique_ptr<Process> LogUtilTest::start(const std::vector<std::string>& args,
                                            bool keep_stdin_open) {
    return std::make_unique<Process>(log_util_path(), args, options({}, keep_stdin_open));
}

std::unique_ptr<tandrel::sim::SimProcess> LogUtilTest::plug(std::vector<std::string> sim_args) {
    return std::make_unique<tandrel::sim::SimProcess>(std::move(sim_args), ports_dir);
}

std::unique_ptr<tandrel::sim::SimProcess> LogUtilTest::plug_with_log(
    const std::string& log, std::vector<std::string> sim_args) {
    // Shared by all tests in the process, so two modules in one test get different log files.
    static int count = 0;
    std::string file = write_bytes("module-log-" + std::to_string(++count) + ".bin", log);
    sim_args.insert(sim_args.begin(), {"--log", file});
    return plug(std::move(sim_args));
}

std::string LogUtilTest::write_bytes(const std::string& name, const std::string& bytes) const {
    std::string path = dir.file(name);
    write_file(path, bytes);
    return path;
}

// The length in the header is separate from the real payload, so a record can be made whose header
// does not match. The fill follows the real size: 7 bytes get (4 - 3) % 4 = 1 zero byte, 8 bytes
// get (4 - 0) % 4 = 0.
std::string log_record(std::uint32_t timestamp, std::uint16_t code, const std::string& payload,
                       std::uint16_t length) {
    std::string r;
    for (int i = 0; i < 4; ++i) r += static_cast<char>(timestamp >> (8 * i));
    for (int i = 0; i < 2; ++i) r += static_cast<char>(length >> (8 * i));
    for (int i = 0; i < 2; ++i) r += static_cast<char>(code >> (8 * i));
    r += payload;
    r.append((4 - payload.size() % 4) % 4, '\0');
    return r;
}

std::string log_record(std::uint32_t timestamp, std::uint16_t code, const std::string& payload) {
    // The length field has 16 bits, so a payload above 65535 bytes would wrap here.
    return log_record(timestamp, code, payload, static_cast<std::uint16_t>(payload.size()));
}

// In one build, the same seed gives the same bytes, so a failing log can be made again.
std::string mixed_log(std::size_t records, std::uint32_t seed) {
    std::mt19937 random(seed);
    auto bytes = [&random](std::size_t n) {
        std::string b(n, '\0');
        for (auto& c : b) c = static_cast<char>(random());
        return b;
    };
    std::string log;
    std::uint32_t time = 1700000000;
    for (std::size_t i = 0; i < records; ++i) {
        // Steps are 0 to 3599 seconds, so times never go back. Even 120000 records stay below
        // 2132000000, within 32 bits.
        time += random() % 3600;
        // The kinds take turns, so a log of fewer than nine records lacks the later ones:
        // mixed_log(3) holds just cases 0 to 2.
        switch (i % 9) {
            case 0:  // Module ID
                log += log_record(time, 11, bytes(4));
                break;
            case 1:  // Reset reason with its name
                // The explicit size keeps the zero bytes; without it the string would end after
                // the first byte.
                log += log_record(time, 12, std::string("\x03\0\0\0", 4));
                break;
            case 2:  // a 64-bit field
                log += log_record(time, 6, bytes(12));
                break;
            case 3:  // System states
                log += log_record(time, 3, bytes(48));
                break;
            case 4:  // Satellite communication stats
                log += log_record(time, 383, bytes(12));
                break;
            case 5:  // user code, payload with fill
                // Codes 128 to 382, which stops just short of the 383 used above; payloads have 0
                // to 22 bytes.
                log += log_record(time, 128 + random() % 255, bytes(random() % 23));
                break;
            case 6:  // unlisted code
                log += log_record(time, 16 + random() % 100, bytes(random() % 9));
                break;
            case 7:  // listed code, payload of the wrong size
                log += log_record(time, 4, bytes(7));
                break;
            default:  // no payload
                log += log_record(time, 1, "");
                break;
        }
    }
    return log;
}

std::string decoded_text(const std::string& log) {
    // The span refers to the caller's string without copying it, so `log` must live until decoding
    // is done.
    auto data = std::span(reinterpret_cast<const std::uint8_t*>(log.data()), log.size());
    return tandrel::devlog::log_to_string(tandrel::devlog::decode_log(data)) + "\n";
}

std::string reading_output(const std::string& port, const std::string& file, const std::string& log,
                           unsigned baudrate) {
    return "Using serial port " + port + " " + std::to_string(baudrate) +
           "\nStart reading the log\nWriting log to " + file + "\nDecoding " + file + "\n" +
           decoded_text(log);
}

}  // namespace tandrel::test
