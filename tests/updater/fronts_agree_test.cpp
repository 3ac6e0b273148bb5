// The same job through tandrel-station --once and updater --record against the same kind of
// simulated unit, with and without a fault: the unit receives the same files under the same
// commands, and the two records agree field by field on what the unit got.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "history/history_store.h"
#include "tests/history/history_test_support.h"
#include "tests/station/units.h"
#include "tests/support/process_runner.h"

namespace tandrel::test {
namespace {

using namespace std::chrono_literals;

// One row of the fault table. sim_args go to both simulated units of a test, and the other fields
// say how both runs must end.
struct Fault {
    const char* name;
    std::vector<std::string> sim_args;
    int exit_code;            // of both front ends
    const char* failed_step;  // in both records
    // A lower bound, because the exact count is compared only between the two records and not with
    // the table.
    int min_retries;
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name in
// failure messages instead of its raw bytes.
void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class FrontEndsAgree : public ::testing::TestWithParam<Fault> {
  protected:
    TempDir dir{"tandrel-fronts-agree"};

    // Points the home, state, config, cache and port folders of a child process into the test's
    // temporary folder. The data folder is a parameter because each front end needs a history of
    // its own: with a shared one, only_run() would find two runs.
    ProcessOptions env(const std::string& data) {
        ProcessOptions o;
        o.env = {"TANDREL_VIRTUAL_PORTS=" + dir.file("ports"), "TANDREL_SYSFS_ROOT=" + dir.file("nosys"),
                 "HOME=" + dir.file("home"),   "XDG_STATE_HOME=" + dir.file("state"),
                 "XDG_DATA_HOME=" + data,      "XDG_CONFIG_HOME=" + dir.file("config"),
                 "XDG_CACHE_HOME=" + dir.file("cache"), "TANDREL_HISTORY_DATABASE="};
        o.timeout = 90s;
        return o;
    }

    // The one run in the history under `data`.
    history::Run only_run(const std::string& data) {
        history::testing::ensure_application();
        // This path must match the place where the front ends put their history below
        // XDG_DATA_HOME, which env() sets to the same `data`.
        auto store = history::HistoryStore::open_local(
            QString::fromStdString(data + "/Zentrik/Tandrel/history.sqlite3"));
        // The limit is above one on purpose: with a limit of 1, a second run recorded by mistake
        // would stay hidden.
        const auto runs = store->list_runs({}, 10);
        EXPECT_EQ(runs.size(), 1u);
        // EXPECT_EQ does not leave the function, so the empty list has to be caught before
        // front(). The default record returned here then fails the tool name check in the test.
        if (runs.empty()) return {};
        return *store->find_run(runs.front().run_uuid);
    }
};

TEST_P(FrontEndsAgree, SameFilesUnderTheSameCommandsAndRecordsThatAgree) {
    // Each image has its own length and fill letter, so an image recorded under the wrong role
    // differs in size and hash.
    const std::string sys = dir.file("sys.bin"), app = dir.file("app.bin"), net = dir.file("net.bin");
    write_file(sys, std::string(3000, 'S'));
    write_file(app, std::string(1500, 'U'));
    write_file(net, std::string(700, 'N'));
    // The job names its images without a folder, while updater is given full paths. The file_name
    // fields of the two records must agree all the same.
    write_file(dir.file("job.json"),
               R"({"name": "agree", "system_image": "sys.bin", "user_app": "app.bin", "network_info": "net.bin"})");

    std::vector<std::string> station_files, updater_files;
    {
        // The block ends this unit before the next one starts at the same place, "1-1". Each front
        // end thus meets a fresh unit whose fault has not been used up by the other run.
        SimUnit unit(dir, SimUnit::Kind::KIT, "1-1", GetParam().sim_args);
        const auto r = run_process(TANDREL_STATION_PATH, {"--job", dir.file("job.json"), "--once"},
                                   env(dir.file("data-station")));
        EXPECT_EQ(r.exit_code, GetParam().exit_code) << r.out << r.err;
        station_files = unit.received();
    }
    {
        SimUnit unit(dir, SimUnit::Kind::KIT, "1-1", GetParam().sim_args);
        // updater is told the port, whereas the station above was given only the job.
        const auto r = run_process(TANDREL_UPDATER_PATH,
                                   {"--record", "-p", unit.module_port(), "-f", sys, "-u", app, "-n", net},
                                   env(dir.file("data-updater")));
        EXPECT_EQ(r.exit_code, GetParam().exit_code) << r.out << r.err;
        updater_files = unit.received();
    }
    // Compared for the failing rows too: after a fault, both front ends must have left the unit
    // with the same files.
    EXPECT_EQ(station_files, updater_files);
    if (GetParam().exit_code == 0) {
        // One file each for the system image, the user application and the network information.
        // Failing rows give no count, so there only the equality above counts.
        EXPECT_EQ(updater_files.size(), 3u);
    }

    const history::Run s = only_run(dir.file("data-station"));
    const history::Run u = only_run(dir.file("data-updater"));
    EXPECT_EQ(s.tool, "tandrel-station");
    EXPECT_EQ(u.tool, "updater");
    EXPECT_EQ(u.job, "");
    EXPECT_EQ(s.module_id, u.module_id);
    // Two empty ids would also be equal, so one of them is checked for content.
    EXPECT_FALSE(u.module_id.isEmpty());
    EXPECT_EQ(s.registration_code, u.registration_code);
    EXPECT_EQ(s.result, u.result);
    EXPECT_EQ(s.failed_step, u.failed_step);
    EXPECT_EQ(s.error_text, u.error_text);
    EXPECT_EQ(s.retries, u.retries);
    // The two records were compared with each other above, so checking one side against the table
    // covers both.
    EXPECT_EQ(u.failed_step.toStdString(), GetParam().failed_step);
    EXPECT_GE(u.retries, GetParam().min_retries);
    // An ASSERT, because the loop indexes both lists up to the size of the first and would read
    // past the end of a shorter second one.
    ASSERT_EQ(s.images.size(), u.images.size());
    for (std::size_t i = 0; i < s.images.size(); ++i) {
        EXPECT_EQ(s.images[i].role, u.images[i].role) << i;
        EXPECT_EQ(s.images[i].file_name, u.images[i].file_name) << i;
        EXPECT_EQ(s.images[i].size, u.images[i].size) << i;
        EXPECT_EQ(s.images[i].sha256, u.images[i].sha256) << i;
        EXPECT_EQ(s.images[i].source, u.images[i].source) << i;
    }
}

// The last argument turns each row's name into the end of the test name, where GoogleTest takes
// only letters, digits and underscores. In the last row, 1500 is half of the 3000-byte system
// image, so that is the step that must fail.
INSTANTIATE_TEST_SUITE_P(
    Faults, FrontEndsAgree,
    ::testing::Values(Fault{"clean", {}, 0, "", 0},
                      // The bootloader answers every system-image command with "Fail".
                      Fault{"refused_image_command", {"--fail-image-commands", "3"}, 1,
                            "system image", 2},
                      // One block NAKed: sent again, counted as a retry by both.
                      Fault{"naked_block", {"--nak-block", "3"}, 0, "", 1},
                      // Unplugged in the middle of the system image.
                      Fault{"unplugged_mid_image", {"--unplug-after", "1500"}, 1, "system image", 0}),
    [](const auto& info) { return std::string(info.param.name); });


// A Corvane's BLE image through tandrel-station --once and ble_update --record: the adapter stores
// the same image, and both records name the module of the same Corvane and agree.
class BleFrontEndsAgree : public FrontEndsAgree {};

// Gives one "name:size" entry for each file, so a 5000-byte file x.bin becomes "x.bin:5000".
// Sorting is needed because directory_iterator promises no order, and the lists of two runs are
// compared as they are.
std::vector<std::string> files_in(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // With an error code, a folder that does not exist gives an empty list instead of an
    // exception.
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        names.push_back(e.path().filename().string() + ":" + std::to_string(e.file_size()));
    std::sort(names.begin(), names.end());
    return names;
}

TEST_P(BleFrontEndsAgree, SameImageOnTheAdapterAndRecordsThatAgree) {
    const std::string ble = dir.file("ble.bin");
    write_file(ble, std::string(5000, 'B'));
    write_file(dir.file("job.json"), R"({"name": "agree-ble", "ble_image": "ble.bin"})");

    std::vector<std::string> station_files, tool_files;
    {
        // As in the test above, each tool gets its own unit with the fault still ahead of it.
        SimUnit unit(dir, SimUnit::Kind::CORVANE, "1-1.4", GetParam().sim_args);
        const auto r = run_process(TANDREL_STATION_PATH, {"--job", dir.file("job.json"), "--once"},
                                   env(dir.file("data-station")));
        EXPECT_EQ(r.exit_code, GetParam().exit_code) << r.out << r.err;
        // Listed inside the block, while the unit that took the image still exists.
        station_files = files_in(unit.images_dir() + "-ble");
    }
    {
        SimUnit unit(dir, SimUnit::Kind::CORVANE, "1-1.4", GetParam().sim_args);
        const auto r = run_process(TANDREL_BLE_UPDATE_PATH, {"--record", "-d", ble},
                                   env(dir.file("data-tool")));
        EXPECT_EQ(r.exit_code, GetParam().exit_code) << r.out << r.err;
        tool_files = files_in(unit.images_dir() + "-ble");
    }
    EXPECT_EQ(station_files, tool_files);
    if (GetParam().exit_code == 0) {
        // Without this count, two empty lists would pass the comparison above, for instance if
        // neither run had stored anything.
        EXPECT_EQ(tool_files.size(), 1u);
    }

    const history::Run s = only_run(dir.file("data-station"));
    const history::Run u = only_run(dir.file("data-tool"));
    EXPECT_EQ(u.tool, "ble_update");
    EXPECT_EQ(u.job, "");
    EXPECT_EQ(s.module_id, u.module_id);
    EXPECT_FALSE(u.module_id.isEmpty());
    EXPECT_EQ(s.registration_code, u.registration_code);
    EXPECT_EQ(s.result, u.result);
    EXPECT_EQ(s.failed_step, u.failed_step);
    EXPECT_EQ(u.failed_step.toStdString(), GetParam().failed_step);
    EXPECT_EQ(s.error_text, u.error_text);
    EXPECT_EQ(s.retries, u.retries);
    EXPECT_GE(u.retries, GetParam().min_retries);
    // Stops the test on unequal sizes, since the loop relies on one index being valid in both
    // lists.
    ASSERT_EQ(s.images.size(), u.images.size());
    for (std::size_t i = 0; i < s.images.size(); ++i) {
        EXPECT_EQ(s.images[i].role, u.images[i].role) << i;
        EXPECT_EQ(s.images[i].file_name, u.images[i].file_name) << i;
        EXPECT_EQ(s.images[i].size, u.images[i].size) << i;
        EXPECT_EQ(s.images[i].sha256, u.images[i].sha256) << i;
    }
}

// Only the resynchronisation row must fail. The refused packet costs at least one retry but still
// ends with status 0 and no failed step.
INSTANTIATE_TEST_SUITE_P(
    Faults, BleFrontEndsAgree,
    ::testing::Values(Fault{"clean", {}, 0, "", 0},
                      // A packet the adapter refused once and the link sent again.
                      Fault{"naked_packet", {"--nak-packet", "3"}, 0, "", 1},
                      // The adapter answers the whole image with a resynchronisation.
                      Fault{"resync_at_the_end", {"--resync-final"}, 1, "BLE image", 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tandrel::test
