// ble_update --json, with and without --record, prints the engine's lines: for the BLE image the
// same events with the same keys and values as tandrel-station's for the same Corvane and image.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/station/units.h"
#include "tests/support/process_runner.h"

namespace tandrel::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

ProcessOptions env(const TempDir& dir) {
    ProcessOptions o;
    o.env = {"TANDREL_VIRTUAL_PORTS=" + dir.file("ports"),
             "TANDREL_SYSFS_ROOT=" + dir.file("nosys"),
             "HOME=" + dir.file("home"),
             "XDG_STATE_HOME=" + dir.file("state"),
             "XDG_DATA_HOME=" + dir.file("data"),
             "XDG_CONFIG_HOME=" + dir.file("config"),
             "XDG_CACHE_HOME=" + dir.file("cache"),
             "TANDREL_HISTORY_DATABASE="};
    o.timeout = 90s;
    return o;
}

// The lines about the BLE image (its steps, progress and the result), with the values that differ
// from run to run blanked. `drop` names keys to leave out.
std::vector<json> ble_lines(const std::string& out, const std::vector<std::string>& drop = {}) {
    std::vector<json> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string text = out.substr(start, end - start);
        start = end + 1;
        if (text.empty()) continue;
        json line = json::parse(text, nullptr, false);
        EXPECT_FALSE(line.is_discarded()) << "not JSON: " << text;
        if (line.is_discarded()) continue;
        const bool ble = line.value("step", "") == "BLE image" ||
                         (line["event"] == "result" && line["result"] == "pass");
        if (!ble) continue;
        for (const char* varying : {"time", "port", "duration_s", "image"})
            if (line.contains(varying)) line[varying] = "-";
        for (const auto& key : drop) line.erase(key);
        lines.push_back(line);
    }
    return lines;
}

std::vector<json> ble_lines_without_module(std::vector<json> lines) {
    for (auto& line : lines) line.erase("module_id");
    return lines;
}

struct Fault {
    const char* name;
    std::vector<std::string> sim_args;
};

void PrintTo(const Fault& f, std::ostream* os) {
    *os << f.name;
}

class BleUpdateJson : public ::testing::TestWithParam<Fault> {};

TEST_P(BleUpdateJson, LinesAreTheStationsForTheSameImage) {
    TempDir dir("tandrel-ble-json");
    write_file(dir.file("ble.bin"), std::string(3000, 'B'));
    write_file(dir.file("job.json"), R"({"name": "ble-json", "ble_image": "ble.bin"})");
    std::vector<json> station;
    {
        SimUnit unit(dir, SimUnit::Kind::CORVANE, "1-1.4", GetParam().sim_args);
        const auto r = run_process(TANDREL_STATION_PATH,
                                   {"--job", dir.file("job.json"), "--once", "--json"}, env(dir));
        station = ble_lines(r.out);
    }
    ASSERT_GE(station.size(), 3u);  // step, progress, result
    EXPECT_EQ(station.front()["event"], "step");
    EXPECT_EQ(station.front()["role"], "BLE firmware");
    EXPECT_EQ(station.back()["event"], "result");
    EXPECT_TRUE(station.back().contains("retries"));

    {
        SimUnit unit(dir, SimUnit::Kind::CORVANE, "1-1.4", GetParam().sim_args);
        const auto r = run_process(TANDREL_BLE_UPDATE_PATH,
                                   {"--json", "--record", "-d", dir.file("ble.bin")}, env(dir));
        EXPECT_EQ(ble_lines(r.out), station) << r.out << r.err;
    }
    {
        // Without --record the module is not read: the lines are the same but name no module.
        SimUnit unit(dir, SimUnit::Kind::CORVANE, "1-1.4", GetParam().sim_args);
        const auto r =
            run_process(TANDREL_BLE_UPDATE_PATH, {"--json", "-d", dir.file("ble.bin")}, env(dir));
        EXPECT_EQ(ble_lines(r.out), ble_lines_without_module(station)) << r.out << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, BleUpdateJson,
                         ::testing::Values(Fault{"clean", {}},
                                           Fault{"naked_packet", {"--nak-packet", "3"}},
                                           Fault{"resync_at_the_end", {"--resync-final"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tandrel::test
