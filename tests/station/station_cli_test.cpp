// tandrel-station end to end: JSON lines, exit codes, Ctrl-C, a job refused before any unit is
// touched.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <set>
#include <sstream>

#include "history/history_store.h"

#include "tests/station/units.h"

namespace tandrel::test {
namespace {

using namespace std::chrono_literals;

// Starts the command-line tools as child processes against simulated units and judges them by exit
// code, stdout, stderr and the history database they leave. The fixture gives each test a fresh
// directory, and env() points the child's ports, home and data paths into it, so units built on
// the same directory are the ones the station finds. Each station test writes a job, plugs in its
// units, then launches the station. The updater test at the end needs no such environment, since
// it names its port on the command line.
class StationCli : public ::testing::Test {
  protected:
    TempDir dir{"tandrel-station-cli"};
    ProcessOptions env() {
        ProcessOptions o;
        o.env = {"TANDREL_VIRTUAL_PORTS=" + dir.file("ports"), "TANDREL_SYSFS_ROOT=" + dir.file("nosys"),
                 "HOME=" + dir.file("home"), "XDG_STATE_HOME=" + dir.file("state"),
                 "XDG_DATA_HOME=" + dir.file("data")};
        o.timeout = 60s;
        return o;
    }
    // The job names its image by a relative path, which is taken from the job file's folder, so
    // both files must stay side by side. The size decides how long a paced transfer lasts.
    std::string write_job(std::size_t size = 3000) {
        write_file(dir.file("sys.bin"), std::string(size, 'S'));
        write_file(dir.file("job.json"), R"({"name": "cli", "system_image": "sys.bin"})");
        return dir.file("job.json");
    }
    // Parsing throws on a line that is not JSON, blank ones included, so stray text on stdout
    // fails the test.
    static std::vector<nlohmann::json> lines(const std::string& out) {
        std::vector<nlohmann::json> all;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) all.push_back(nlohmann::json::parse(line));
        return all;
    }
};

TEST_F(StationCli, OnceJsonPrintsOneObjectPerLineAndExitsByTheResults) {
    const std::string job = write_job();
    SimUnit good(dir, SimUnit::Kind::KIT, "2-1");
    {
        const auto r = run_process(TANDREL_STATION_PATH, {"--job", job, "--once", "--json"}, env());
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        const auto all = lines(r.out);
        // Stops the test before the front, back and size() - 2 accesses below if lines are
        // missing.
        ASSERT_GE(all.size(), 4u);
        EXPECT_EQ(all.front()["event"], "unit");
        EXPECT_EQ(all.front()["slot"], "2-1");
        // The time is copied from the line itself, so the comparison pins the whole object,
        // unexpected members included, without knowing the clock.
        EXPECT_EQ(all.back(), (nlohmann::json{{"time", all.back()["time"]},
                                              {"event", "summary"},
                                              {"passed", 1},
                                              {"failed", 0},
                                              {"cancelled", 0}}));
        const auto result = all[all.size() - 2];
        EXPECT_EQ(result["event"], "result");
        EXPECT_EQ(result["result"], "pass");
        EXPECT_TRUE(result.contains("duration_s"));
        EXPECT_FALSE(result.contains("error"));
    }
    // The first unit is still plugged in, so this second run programs both: one pass, one fail,
    // and a single failure is enough for exit code 1.
    SimUnit bad(dir, SimUnit::Kind::KIT, "2-2", {"--fail-image-commands", "9"});
    const auto r = run_process(TANDREL_STATION_PATH, {"--job", job, "--once", "--json"}, env());
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const auto all = lines(r.out);
    EXPECT_EQ(all.back()["passed"], 1);
    EXPECT_EQ(all.back()["failed"], 1);

    // Every unit of both runs is in the user's history, by slot, with the job's name.
    auto store = history::HistoryStore::open_local(
        QString::fromStdString(dir.file("data/Zentrik/Tandrel/history.sqlite3")));
    // A multiset, because slot 2-1 passes once in each run; a set would merge the two and hide a
    // lost record.
    std::multiset<std::string> slots;
    for (const auto& run : store->list_runs({}, 10)) {
        EXPECT_EQ(run.tool, "tandrel-station");
        slots.insert(run.slot.toStdString() + " " + run.result.toStdString());
        const auto full = store->find_run(run.run_uuid);
        EXPECT_EQ(full->job, "cli");
        if (run.result == "fail") {
            EXPECT_EQ(full->failed_step, "system image");
            EXPECT_FALSE(full->error_text.isEmpty());
        }
    }
    EXPECT_EQ(slots, (std::multiset<std::string>{"2-1 pass", "2-1 pass", "2-2 fail"}));
}

TEST_F(StationCli, CtrlCCancelsEveryUnitAndExits130) {
    // At 115200 baud and ten bits a byte, 300000 bytes need about 26 s, so an end within the 10 s
    // allowed below can only come from the signal.
    const std::string job = write_job(300000);
    SimUnit unit(dir, SimUnit::Kind::KIT, "2-3", {"--baud", "115200"});
    Process station(TANDREL_STATION_PATH, {"--job", job, "--json"}, env());
    // A progress line proves the transfer is under way, so the signal reaches a station with a
    // busy unit and not one still starting.
    ASSERT_TRUE(station.wait_for_stdout("\"event\":\"progress\"", 30s)) << station.err();
    station.send_signal(SIGINT);
    const auto r = station.wait(10s);
    ASSERT_TRUE(r.exited);
    // 130 is 128 plus SIGINT's number 2, the shell's convention, here returned by a process that
    // exited by itself.
    EXPECT_EQ(r.exit_code, 130);
    const auto all = lines(r.out);
    EXPECT_EQ(all.back()["event"], "summary");
    EXPECT_EQ(all.back()["cancelled"], 1);
}

TEST_F(StationCli, AChangedImageIsRefusedBeforeAnyUnitIsTouched) {
    write_file(dir.file("sys.bin"), "v2");
    write_file(dir.file("job.json"),
               R"({"name": "x", "system_image": {"path": "sys.bin", "sha256": ")" +
                   std::string(64, '0') + R"("}})");
    SimUnit unit(dir, SimUnit::Kind::KIT, "2-4");
    const auto r = run_process(TANDREL_STATION_PATH, {"--job", dir.file("job.json"), "--once"}, env());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("has changed since the job was saved"), std::string::npos) << r.err;
    // The refusal goes to stderr alone, and the unit has received no image.
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(unit.received().empty());

    // A bad command line has its own code, 2, apart from the 1 of a refused job or a failed unit.
    const auto usage = run_process(TANDREL_STATION_PATH, {"--slots", "0"}, env());
    EXPECT_EQ(usage.exit_code, 2);
}

}  // namespace
}  // namespace tandrel::test

namespace tandrel::test {
namespace {

TEST(ToolJsonLines, UpdaterPrintsStepProgressAndResultLines) {
    TempDir dir("tandrel-updater-json");
    write_file(dir.file("app.bin"), std::string(3000, 'A'));
    SimUnit unit(dir, SimUnit::Kind::KIT, "3-1");
    const auto r = run_process(TANDREL_UPDATER_PATH,
                               {"--json", "-p", unit.module_port(), "-u", dir.file("app.bin")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::istringstream in(r.out);
    std::vector<nlohmann::json> all;
    for (std::string line; std::getline(in, line);) all.push_back(nlohmann::json::parse(line));
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all.front()["event"], "step");
    EXPECT_EQ(all.front()["port"], unit.module_port());
    EXPECT_EQ(all[all.size() - 2]["event"], "progress");
    // The last progress line comes right before the result and must have reached the total.
    EXPECT_EQ(all[all.size() - 2]["done"], all[all.size() - 2]["total"]);
    EXPECT_EQ(all.back()["event"], "result");
    EXPECT_EQ(all.back()["result"], "pass");
}

}  // namespace
}  // namespace tandrel::test
