// updater.exe and log_util.exe under Wine, against module_sim behind a pty that the test's own
// Wine prefix maps as a COM port: the Win32 serial layer, the port listing with the registered
// ports folder, programming and the log read end to end.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/sim_process.h"
#include "tests/log_util/log_util_fixture.h"
#include "tests/support/process_runner.h"

namespace tandrel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* WINE = "/usr/lib/wine/wine64";
constexpr const char* WINESERVER = "/usr/lib/wine/wineserver";
constexpr const char* SIM_ID = "3a00f2c41b";
constexpr auto TOOL_TIMEOUT = 120s;
constexpr auto IMAGE_WAIT = 10s;
constexpr auto IMAGE_POLL = 20ms;

ProcessOptions within(std::chrono::milliseconds timeout) {
    ProcessOptions o;
    o.timeout = timeout;
    return o;
}

// One Wine prefix for the whole run: wineboot takes seconds, every case reuses it.
class WinePrefix : public ::testing::Environment {
  public:
    static inline std::string tools;  // folder holding updater/ and log_util/ of the Windows build
    static inline std::string prefix;
    static inline std::string local_app_data;  // the prefix's %LOCALAPPDATA%, as a Unix path
    static inline std::string setup_error;

    void SetUp() override {
        const char* dir = std::getenv("TANDREL_WINDOWS_TOOLS");
        if (!dir || !*dir) return;  // the cases say how to run them
        tools = dir;
        _dir = std::make_unique<TempDir>("tandrel-wine");
        prefix = _dir->file("prefix");
        // The tools and Wine itself see only this prefix, and no display to open windows on.
        ::setenv("WINEPREFIX", prefix.c_str(), 1);
        ::setenv("WINEDEBUG", "-all", 1);
        ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
        ::setenv("XDG_CACHE_HOME", _dir->file("cache").c_str(), 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        auto boot = run_process(WINE, {"wineboot", "-i"}, within(180s));
        if (boot.timed_out || !boot.exited || boot.exit_code != 0) {
            setup_error = "wineboot -i failed: " + boot.err;
            return;
        }
        auto echo = run_process(WINE, {"cmd", "/c", "echo %LOCALAPPDATA%"}, within(60s));
        std::string path = echo.out.substr(0, echo.out.find_first_of("\r\n"));
        if (path.rfind("C:\\", 0) != 0) {
            setup_error = "no %LOCALAPPDATA% in the prefix: " + echo.out + echo.err;
            return;
        }
        std::replace(path.begin(), path.end(), '\\', '/');
        local_app_data = prefix + "/drive_c/" + path.substr(3);
    }

    void TearDown() override {
        if (!prefix.empty()) run_process(WINESERVER, {"-k"}, within(30s));
        _dir.reset();
    }

  private:
    std::unique_ptr<TempDir> _dir;
};

const auto* const WINE_ENVIRONMENT = ::testing::AddGlobalTestEnvironment(new WinePrefix);

class WindowsTools : public ::testing::Test {
  protected:
    void SetUp() override {
        if (WinePrefix::tools.empty()) GTEST_SKIP() << "run by make test-windows";
        ASSERT_EQ(WinePrefix::setup_error, "");
        fs::create_directories(ports_dir);
        fs::create_directories(images_dir);
    }

    void TearDown() override {
        for (const auto& com : mapped) fs::remove(fs::path(WinePrefix::prefix) / "dosdevices" / com);
    }

    // A simulated module (not registered in the Linux ports folder) mapped as COM<n>.
    std::unique_ptr<sim::SimProcess> plug(int n, std::vector<std::string> sim_args = {}) {
        sim_args.insert(sim_args.begin(), {"--no-register", "--images", images_dir});
        auto sim = std::make_unique<sim::SimProcess>(sim_args, ports_dir);
        const std::string com = "com" + std::to_string(n);
        fs::path link = fs::path(WinePrefix::prefix) / "dosdevices" / com;
        fs::remove(link);
        fs::create_symlink(sim->port(), link);
        mapped.push_back(com);
        return sim;
    }

    ProcessResult run(const std::string& tool, const std::vector<std::string>& args,
                      std::string stdin_data = {}) {
        std::vector<std::string> wine_args = {WinePrefix::tools + "/" + tool + "/" + tool + ".exe"};
        wine_args.insert(wine_args.end(), args.begin(), args.end());
        ProcessOptions o = within(TOOL_TIMEOUT);
        o.env = {"COLUMNS=80"};
        o.cwd = dir.path();
        o.stdin_data = std::move(stdin_data);
        return run_process(WINE, wine_args, o);
    }

    // The images the simulator stored, once the one expected is there.
    std::vector<fs::path> received_images(std::size_t expected) {
        auto deadline = std::chrono::steady_clock::now() + IMAGE_WAIT;
        std::vector<fs::path> files;
        for (;;) {
            files.clear();
            for (const auto& e : fs::directory_iterator(images_dir)) files.push_back(e.path());
            if (files.size() >= expected || std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(IMAGE_POLL);
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    TempDir dir{"tandrel-windows-tools"};
    std::string ports_dir = dir.file("linux-ports");
    std::string images_dir = dir.file("images");
    std::vector<std::string> mapped;
};

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<char>(x & 0xFF);
    }
    return bytes;
}

TEST_F(WindowsTools, UpdaterReadsTheModuleIdOverTheComPort) {
    auto sim = plug(5);
    auto r = run("updater", {"-p", "COM5", "-i"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string("Using serial port COM5 115200\nID:") + SIM_ID + "\r\n\n");
    EXPECT_EQ(r.exit_code, 0);
}

TEST_F(WindowsTools, UpdaterProgramsAnImageByteForByte) {
    auto sim = plug(6);
    // Not a multiple of the block size, so the last block's fill is checked too.
    const std::string image = pattern(20 * 1024 + 77);
    write_file(dir.file("system.bin"), image);
    auto r = run("updater", {"-p", "COM6", "-f", "system.bin"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("\nProgramming system.bin (21K) ..done\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nUpdate done!\n"), std::string::npos) << r.out;
    auto files = received_images(1);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().substr(4), "-a4000.bin");
    std::string padded = image;
    padded.append(128 - image.size() % 128, '\xFF');
    EXPECT_TRUE(read_file(files[0].string()) == padded) << "the stored image differs";
}

// What a --json line says, without the values that differ between two runs (time, port, how
// long it took).
std::vector<std::string> json_lines_shape(const std::string& out) {
    std::vector<std::string> shapes;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        start = end + 1;
        if (line.empty()) continue;
        auto json = nlohmann::json::parse(line, nullptr, false);
        if (json.is_discarded()) {
            shapes.push_back("not JSON: " + line);
            continue;
        }
        for (const char* varying : {"time", "port", "duration_s"}) {
            if (json.contains(varying)) json[varying] = "-";
        }
        shapes.push_back(json.dump());
    }
    return shapes;
}

// The Windows updater programs through the same engine unit as the Linux one: its --json lines
// (step, progress, result with the module ID, the failure and the retries) are those of the Linux
// build for the same image, and every other message goes to standard error.
TEST_F(WindowsTools, UpdaterJsonLinesAreTheLinuxBuildsLines) {
    const std::string image = pattern(3 * 1024 + 5);
    write_file(dir.file("system.bin"), image);
    // A NAKed block passes with a retry; refused image commands fail the system image.
    for (const std::vector<std::string>& fault :
         {std::vector<std::string>{"--nak-block", "2"},
          std::vector<std::string>{"--fail-image-commands", "3"}}) {
        const bool fails = fault[0] == "--fail-image-commands";
        auto sim = plug(10, fault);
        auto windows = run("updater", {"--json", "-p", "COM10", "-f", "system.bin"});
        sim.reset();
        const std::string images = dir.file("linux-images");
        fs::create_directories(images);
        std::vector<std::string> linux_args = {"--no-register", "--images", images};
        linux_args.insert(linux_args.end(), fault.begin(), fault.end());
        sim::SimProcess linux_sim(linux_args, ports_dir);
        ProcessOptions o = within(TOOL_TIMEOUT);
        o.cwd = dir.path();
        auto linux = run_process(std::string(TANDREL_BINARY_DIR) + "/tools/updater/updater",
                                 {"--json", "-p", linux_sim.port(), "-f", "system.bin"}, o);
        EXPECT_EQ(windows.exit_code, linux.exit_code) << windows.err;
        const auto shapes = json_lines_shape(windows.out);
        EXPECT_EQ(shapes, json_lines_shape(linux.out));
        ASSERT_FALSE(shapes.empty());
        const auto result = nlohmann::json::parse(shapes.back());
        EXPECT_EQ(result["event"], "result");
        EXPECT_EQ(result["module_id"], SIM_ID);
        EXPECT_EQ(result["result"], fails ? "fail" : "pass") << shapes.back();
        EXPECT_GE(result["retries"].get<int>(), fails ? 2 : 1) << shapes.back();
        EXPECT_NE(windows.err.find("Using serial port COM10 115200"), std::string::npos) << windows.err;
    }
}

TEST_F(WindowsTools, UpdaterListsThePortsRegisteredInLocalAppData) {
    auto sim = plug(7);
    const fs::path folder = fs::path(WinePrefix::local_app_data) / "Tandrel" / "ports";
    fs::create_directories(folder);
    write_file((folder / "port-COM7.json").string(),
               R"({"device": "COM7", "vid": 1027, "pid": 24577, "location": "1-1.2:1.0"})");
    // A registration whose port is gone (unplugged) is not listed. ("COM7.json" would be the port
    // itself: Windows reserves device names whatever the extension.)
    write_file((folder / "port-COM8.json").string(),
               R"({"device": "COM8", "vid": 1027, "pid": 24577, "location": "1-1.3:1.0"})");
    auto r = run("updater", {"-k"});
    fs::remove_all(folder);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Port   Description\nCOM7   Zentrik Module\n");
}

TEST_F(WindowsTools, LogUtilReadsAndDecodesTheLogAsTheLinuxBuildDoes) {
    const std::string log = mixed_log(300);
    write_file(dir.file("device-log.bin"), log);
    auto sim = plug(9, {"--log", dir.file("device-log.bin")});
    auto r = run("log_util", {"-p", "COM9", "-o", "read.bin"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out == reading_output("COM9", "read.bin", log)) << r.out.substr(0, 2000);
    EXPECT_TRUE(read_file(dir.file("read.bin")) == log) << "the stored log differs";
}

// A path as log_util.exe prints it (C:\...) as the file in the prefix.
fs::path in_prefix(const std::string& windows_path) {
    std::string path = windows_path;
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.rfind("C:/", 0) != 0) return {};
    return fs::path(WinePrefix::prefix) / "drive_c" / path.substr(3);
}

struct PurgeCase {
    const char* name;
    std::vector<std::string> args;
    bool copy_blocked;  // the unit folder cannot be made
};

void PrintTo(const PurgeCase& c, std::ostream* os) {
    *os << c.name;
}

class WindowsPurge : public WindowsTools, public ::testing::WithParamInterface<PurgeCase> {};

// log_util.exe -x keeps what it purges as the window does on Windows: in the unit folder under
// the user's local application data (Zentrik\Tandrel, Qt's AppLocalDataLocation), byte for byte,
// before the module purges; with -o in that file too. No copy, no purge.
TEST_P(WindowsPurge, LogUtilKeepsTheLogInTheUnitFolderBeforeThePurge) {
    const PurgeCase& c = GetParam();
    const fs::path data = fs::path(WinePrefix::local_app_data) / "Zentrik" / "Tandrel";
    fs::remove_all(data / "units");
    if (c.copy_blocked) {
        fs::create_directories(data);
        write_file((data / "units").string(), "not a folder");
    }
    const std::string log = mixed_log(120);
    write_file(dir.file("device-log.bin"), log);
    auto sim = plug(11, {"--log", dir.file("device-log.bin")});
    std::vector<std::string> args = {"-x", "-p", "COM11"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run("log_util", args, "y\n");
    auto after = run("log_util", {"-p", "COM11", "-o", "after.bin"});
    ASSERT_EQ(after.exit_code, 0) << after.err;
    const std::string head = "Do you want to purge the log [y/n]? Using serial port COM11 115200\n";
    if (c.copy_blocked) {
        fs::remove_all(data / "units");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, head);
        EXPECT_NE(r.err.find("The log was not purged: a copy of it could not be kept ("),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(read_file(dir.file("after.bin")) == log) << "the module lost its log";
        return;
    }
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    const std::string kept = "Log copy kept in ";
    const auto at = r.out.find(kept);
    ASSERT_NE(at, std::string::npos) << r.out;
    const auto line_end = r.out.find('\n', at);
    const std::string copy = r.out.substr(at + kept.size(), line_end - at - kept.size());
    const std::string written = c.args.empty() ? "" : "Writing log to before.bin\n";
    EXPECT_EQ(r.out, head + written + kept + copy + "\nThe log has been purged\n");
    const fs::path file = in_prefix(copy);
    ASSERT_TRUE(fs::exists(file)) << copy;
    EXPECT_TRUE(fs::equivalent(file.parent_path(), data / "units" / SIM_ID)) << copy;
    EXPECT_TRUE(file.filename().string().starts_with("log-before-purge-")) << copy;
    EXPECT_TRUE(read_file(file.string()) == log) << "the copy differs from the module's log";
    if (!c.args.empty()) {
        EXPECT_TRUE(read_file(dir.file("before.bin")) == log);
    }
    // What the copy holds is what the purge erased.
    EXPECT_EQ(read_file(dir.file("after.bin")), "");
    fs::remove_all(data / "units");
}

INSTANTIATE_TEST_SUITE_P(Purges, WindowsPurge,
                         ::testing::Values(PurgeCase{"unit_folder", {}, false},
                                           PurgeCase{
                                               "and_output_file", {"-o", "before.bin"}, false},
                                           PurgeCase{"copy_blocked", {}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tandrel::test
