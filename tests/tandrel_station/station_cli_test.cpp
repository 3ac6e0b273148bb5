// tandrel-station end to end: JSON lines, exit codes, Ctrl-C, a job refused before any unit is
// touched.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QCryptographicHash>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "history/history_store.h"
#include "tests/app/http/scripted_http_server.h"
#include "tests/station/units.h"
#include "tests/support/application.h"

namespace tandrel::test {
namespace {

using namespace std::chrono_literals;

using tandrel::test::application;

// Gives each test a private folder that holds the ports, settings, history and cache of the
// station it starts. A test plugs in SimUnits on the same folder, writes a job, runs the station
// with env(), and then compares four views of the run: its output, its exit code, the history
// database and the bytes the simulator kept.
class StationCli : public ::testing::Test {
  protected:
    TempDir dir{"tandrel-station-cli"};
    ProcessOptions env() {
        ProcessOptions o;
        // "ports" is the folder where a SimUnit registers when given no other, so the station
        // finds the test's units there. The data folder decides where the history lands, which the
        // tests open as data/Zentrik/Tandrel/history.sqlite3.
        o.env = {"TANDREL_VIRTUAL_PORTS=" + dir.file("ports"),
                 "TANDREL_SYSFS_ROOT=" + dir.file("nosys"),
                 "HOME=" + dir.file("home"),
                 "XDG_STATE_HOME=" + dir.file("state"),
                 "XDG_DATA_HOME=" + dir.file("data"),
                 "XDG_CONFIG_HOME=" + dir.file("config"),
                 "XDG_CACHE_HOME=" + dir.file("cache")};
        // A station that hangs is killed after this and reported as not exited, which is why tests
        // look at r.exited as well as the exit code.
        o.timeout = 60s;
        return o;
    }
    // The job names its image without a folder, and the file lies beside job.json. A second call
    // replaces both files under the same names, so a job path returned earlier stays valid and
    // then stands for the new image.
    std::string write_job(std::size_t size = 3000) {
        write_file(dir.file("sys.bin"), std::string(size, 'S'));
        write_file(dir.file("job.json"), R"({"name": "cli", "system_image": "sys.bin"})");
        return dir.file("job.json");
    }
    // The station's settings point the network-information server at `base`.
    void use_server(const QString& base) {
        std::filesystem::create_directories(dir.file("config/Zentrik"));
        write_file(dir.file("config/Zentrik/Tandrel.conf"),
                   "[servers]\nnetwork_info=" + base.toStdString() + "\n");
    }
    // Carries no image file: "latest-sdk2" makes the station fetch /n2/ModuleNetworkConfig, so
    // use_server() has to be called before the station starts.
    std::string latest_job() {
        write_file(dir.file("latest.json"), R"({"name": "latest", "network_info": "latest-sdk2"})");
        return dir.file("latest.json");
    }
    // Network-information files left in the private download folder.
    int downloads_left() {
        int n = 0;
        std::error_code ec;
        // The error code makes a cache folder that does not exist count as zero files rather than
        // throw. The search goes into subfolders, so it does not depend on where below the cache a
        // download is kept.
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir.file("cache"), ec))
            if (e.is_regular_file() && e.path().filename().string().starts_with("NetworkInfo")) ++n;
        return n;
    }
    // parse() throws on text that is not JSON, so a stray message on standard output fails the
    // test that reads it.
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
        ASSERT_GE(all.size(), 4u);
        EXPECT_EQ(all.front()["event"], "unit");
        EXPECT_EQ(all.front()["slot"], "2-1");
        // The time cannot be known beforehand, so it is copied from the object under test.
        // Comparing whole objects still catches a wrong count and also a field added to or missing
        // from the summary.
        EXPECT_EQ(all.back(), (nlohmann::json{{"time", all.back()["time"]},
                                              {"event", "summary"},
                                              {"passed", 1},
                                              {"failed", 0},
                                              {"cancelled", 0},
                                              {"skipped", 0},
                                              {"unrecorded", 0}}));
        // The summary is the last line, so with one unit its result is the line just before.
        const auto result = all[all.size() - 2];
        EXPECT_EQ(result["event"], "result");
        EXPECT_EQ(result["result"], "pass");
        EXPECT_TRUE(result.contains("duration_s"));
        EXPECT_FALSE(result.contains("error"));
    }
    // The first unit is still plugged in, so this run programs both: 2-1 passes again, 2-2 fails,
    // and one failure is enough for exit code 1.
    SimUnit bad(dir, SimUnit::Kind::KIT, "2-2", {"--fail-image-commands", "9"});
    const auto r = run_process(TANDREL_STATION_PATH, {"--job", job, "--once", "--json"}, env());
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const auto all = lines(r.out);
    EXPECT_EQ(all.back()["passed"], 1);
    EXPECT_EQ(all.back()["failed"], 1);

    // Every unit of both runs is in the user's history, by slot, with the job's name.
    auto store = history::HistoryStore::open_local(
        QString::fromStdString(dir.file("data/Zentrik/Tandrel/history.sqlite3")));
    // A multiset, because 2-1 passes in both runs. A plain set would merge the two entries and
    // hide a lost record.
    std::multiset<std::string> slots;
    for (const auto& run : store->list_runs({}, 10)) {
        EXPECT_EQ(run.tool, "tandrel-station");
        slots.insert(run.slot.toStdString() + " " + run.result.toStdString());
        // The list holds summaries; the job name, failed step and error text are read from the
        // full record, looked up by its id.
        const auto full = store->find_run(run.run_uuid);
        EXPECT_EQ(full->job, "cli");
        if (run.result == "fail") {
            EXPECT_EQ(full->failed_step, "system image");
            EXPECT_FALSE(full->error_text.isEmpty());
        }
    }
    EXPECT_EQ(slots, (std::multiset<std::string>{"2-1 pass", "2-1 pass", "2-2 fail"}));
}

TEST_F(StationCli, EachImageGoesInUnderItsOwnCommandAndTheRecordNamesWhatWentIn) {
    write_file(dir.file("sys.bin"), std::string(3000, 'S'));
    write_file(dir.file("app.bin"), std::string(2000, 'A'));
    write_file(dir.file("net.bin"), std::string(1000, 'N'));
    write_file(dir.file("three.json"),
               R"({"name": "three", "system_image": "sys.bin", "user_app": "app.bin", "network_info": "net.bin"})");
    SimUnit unit(dir, SimUnit::Kind::KIT, "2-8");
    const auto r = run_process(TANDREL_STATION_PATH, {"--job", dir.file("three.json"), "--once"}, env());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(unit.images_dir()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // A name holds the arrival number and the command the image came under, so this one comparison
    // checks the order, the commands and that nothing else was sent.
    EXPECT_EQ(names, (std::vector<std::string>{"0001-a4000.bin", "0002-s.bin", "0003-o.bin"}));
    auto store = history::HistoryStore::open_local(
        QString::fromStdString(dir.file("data/Zentrik/Tandrel/history.sqlite3")));
    const auto run = store->find_run(store->list_runs({}, 1).at(0).run_uuid);
    ASSERT_EQ(run->images.size(), 3u);
    const auto got = unit.received();
    for (std::size_t i = 0; i < 3; ++i) {
        // The received copy is filled up to whole XMODEM blocks, so 1000 bytes arrive as 1024.
        // Cutting it to the recorded size gives back the file's own bytes, without which the hash
        // would differ. Using one index for both lists also checks that the record keeps the order
        // of sending.
        const std::string sent = got[i].substr(0, static_cast<std::size_t>(run->images[i].size));
        EXPECT_EQ(run->images[i].sha256,
                  QCryptographicHash::hash(QByteArray::fromStdString(sent), QCryptographicHash::Sha256).toHex());
    }
}

TEST_F(StationCli, CtrlCCancelsEveryUnitAndExits130) {
    // At 115200 baud, with ten bits to a byte, 300000 bytes need about 26 s. That is well over the
    // 10 s allowed for stopping below, so the station cannot get through the test by simply
    // finishing the transfer.
    const std::string job = write_job(300000);
    SimUnit unit(dir, SimUnit::Kind::KIT, "2-3", {"--baud", "115200"});
    Process station(TANDREL_STATION_PATH, {"--job", job, "--json"}, env());
    // The signal has to hit a running transfer, and a progress line shows that one has begun.
    ASSERT_TRUE(station.wait_for_stdout("\"event\":\"progress\"", 30s)) << station.err();
    station.send_signal(SIGINT);
    const auto r = station.wait(10s);
    ASSERT_TRUE(r.exited);
    // The shell's convention for an end by signal: 128 plus SIGINT, which is 2.
    EXPECT_EQ(r.exit_code, 130);
    const auto all = lines(r.out);
    EXPECT_EQ(all.back()["event"], "summary");
    EXPECT_EQ(all.back()["cancelled"], 1);
}

TEST_F(StationCli, SighupCancelsLikeSigtermRecordsTheRunAndLeavesTheModuleReady) {
    const std::string job = write_job(300000);
    // The fixed id lets the test check below that a cancelled run is recorded with the module it
    // belonged to.
    SimUnit unit(dir, SimUnit::Kind::KIT, "2-5", {"--baud", "115200", "--id", "00000000c5"});
    Process station(TANDREL_STATION_PATH, {"--job", job, "--json"}, env());
    ASSERT_TRUE(station.wait_for_stdout("\"event\":\"progress\"", 30s)) << station.err();
    station.send_signal(SIGHUP);
    const auto r = station.wait(10s);
    // A station killed by the signal would have a signal status and no exit code. Having exited
    // means it caught SIGHUP and had the chance to write its summary and history.
    ASSERT_TRUE(r.exited) << "SIGHUP killed the station";
    EXPECT_EQ(r.exit_code, 128 + SIGHUP);
    const auto all = lines(r.out);
    EXPECT_EQ(all.back()["event"], "summary");
    EXPECT_EQ(all.back()["cancelled"], 1);
    auto store = history::HistoryStore::open_local(
        QString::fromStdString(dir.file("data/Zentrik/Tandrel/history.sqlite3")));
    const auto runs = store->list_runs({}, 10);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].result, "cancelled");
    EXPECT_EQ(runs[0].module_id, "00000000c5");
    // The module was told: the next run programs it at once.
    write_job(2000);
    // The job path is unchanged, but sys.bin is now 2000 bytes, so this run is short even at the
    // simulator's low speed. The same unit is used without being plugged in again, so the state
    // the cancelled run left it in is what counts here.
    const auto again = run_process(TANDREL_STATION_PATH, {"--job", job, "--once", "--json"}, env());
    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
}

TEST_F(StationCli, RunsThatCannotBeRecordedAreCountedAndFailOnce) {
    const std::string job = write_job();
    // The history file's place is taken by a folder: no run can be written there.
    std::filesystem::create_directories(dir.file("data/Zentrik/Tandrel/history.sqlite3"));
    SimUnit unit(dir, SimUnit::Kind::KIT, "2-6");
    // The programming itself succeeds. Exit code 1 comes from the missing record alone, which is
    // why "passed" and "unrecorded" are both 1 for a single unit.
    const auto r = run_process(TANDREL_STATION_PATH, {"--job", job, "--once", "--json"}, env());
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const auto all = lines(r.out);
    EXPECT_EQ(all.back()["passed"], 1);
    EXPECT_EQ(all.back()["unrecorded"], 1);
    // Here the line before the summary reports the failed recording and not the unit's result,
    // unlike in the other tests.
    const auto record = all[all.size() - 2];
    EXPECT_EQ(record["event"], "record");
    EXPECT_EQ(record["recorded"], false);
    EXPECT_NE(r.err.find("wait in its outbox"), std::string::npos) << r.err;
    // The run is kept beside the history, to go in when it can.
    EXPECT_TRUE(std::filesystem::exists(dir.file("data/Zentrik/Tandrel/history-unsaved.jsonl")));
}

TEST_F(StationCli, EmptyImagesAreRefusedAndMergedOnesLeaveNoTemporaryFiles) {
    SimUnit unit(dir, SimUnit::Kind::KIT, "2-7");
    write_file(dir.file("empty.bin"), "");
    write_file(dir.file("empty.json"), R"({"name": "x", "user_app": "empty.bin"})");
    // The unit is plugged in and ready, so its empty image folder afterwards shows that the job
    // was refused before anything was sent.
    const auto empty = run_process(TANDREL_STATION_PATH, {"--job", dir.file("empty.json"), "--once"}, env());
    EXPECT_EQ(empty.exit_code, 1);
    EXPECT_NE(empty.err.find("is empty"), std::string::npos) << empty.err;
    EXPECT_TRUE(unit.received().empty());

    // A merged file: a system image and network information, each under its own header.
    std::string merged;
    for (const auto& [type, body] : {std::pair{1, std::string(700, 'S')}, std::pair{3, std::string(300, 'N')}}) {
        // The 16-byte header has the type in byte 2, the length in bytes 4 to 7 and the checksum
        // in bytes 14 and 15, low byte first. A body of 700 bytes, 0x2BC, gives the length bytes
        // BC 02 00 00.
        std::string h(16, '\0');
        h[2] = char(type);
        for (int i = 0; i < 4; ++i) h[4 + i] = char(body.size() >> (8 * i));
        std::vector<std::uint8_t> crc_in(h.begin(), h.end());
        crc_in.insert(crc_in.end(), body.begin(), body.end());
        std::uint16_t crc = 0;  // CRC-16/XMODEM over header (checksum as 0) and body
        // The header's two leading zero bytes leave the value at 0. A type byte of 1 then makes it
        // 0x0100, seven shifts bring it to 0x8000, and the eighth pushes the top bit out and
        // leaves 0x1021.
        for (std::uint8_t b : crc_in) {
            crc ^= std::uint16_t(b << 8);
            for (int k = 0; k < 8; ++k) crc = std::uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
        }
        // Filled in after the sum is taken, since the checksum covers its own two bytes as zeros.
        h[14] = char(crc & 0xff);
        h[15] = char(crc >> 8);
        // Segments follow each other without padding: 16 + 700 and 16 + 300 bytes make a file of
        // 1032. A reader finds the second header by the first one's length.
        merged += h + body;
    }
    write_file(dir.file("all.bin"), merged);
    write_file(dir.file("merged.json"), R"({"name": "m", "system_image": "all.bin"})");
    // A temporary folder for this run alone, so that finding it empty at the end says something
    // about the station and not about other programs.
    std::filesystem::create_directories(dir.file("tmp"));
    ProcessOptions o = env();
    o.env.push_back("TMPDIR=" + dir.file("tmp"));
    const auto r = run_process(TANDREL_STATION_PATH, {"--job", dir.file("merged.json"), "--once"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const auto got = unit.received();
    // One file in the job became two transfers. Only the first 700 and 300 bytes are compared,
    // because the rest of each copy is block padding.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].substr(0, 700), std::string(700, 'S'));
    EXPECT_EQ(got[1].substr(0, 300), std::string(300, 'N'));
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("tmp")));
}

TEST_F(StationCli, AChangedImageIsRefusedBeforeAnyUnitIsTouched) {
    write_file(dir.file("sys.bin"), "v2");
    write_file(dir.file("job.json"),
               R"({"name": "x", "system_image": {"path": "sys.bin", "sha256": ")" +
                   std::string(64, '0') + R"("}})");
    SimUnit unit(dir, SimUnit::Kind::KIT, "2-4");
    const auto r = run_process(TANDREL_STATION_PATH, {"--job", dir.file("job.json"), "--once"}, env());
    // Code 1 stands for a job that was refused or a unit that failed; a bad command line, as
    // tested at the end, gives 2.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("has changed since the job was saved"), std::string::npos) << r.err;
    // A unit is plugged in, so a station that had gone as far as looking for units would have had
    // something to print.
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(unit.received().empty());

    const auto usage = run_process(TANDREL_STATION_PATH, {"--slots", "0"}, env());
    EXPECT_EQ(usage.exit_code, 2);
}

// A number no type holds is a job file error like any other, not a crash.
TEST_F(StationCli, AJobWithAnImpossibleNumberIsRefusedWithAMessage) {
    // The largest double is about 1.8e308. The JSON library reports a larger number as out of
    // range, an exception type separate from its syntax errors, so a handler for syntax errors
    // alone would let it through.
    write_file(dir.file("job.json"), R"({"name": "n", "baud": 1e400})");
    SimUnit unit(dir, SimUnit::Kind::KIT, "2-4");
    const auto r = run_process(TANDREL_STATION_PATH, {"--job", dir.file("job.json"), "--once"}, env());
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("job.json: not valid JSON"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1e400"), std::string::npos) << r.err;
    EXPECT_TRUE(unit.received().empty());
}

TEST_F(StationCli, LatestNetworkInfoIsDownloadedOnceAndProgrammedIntoEveryUnit) {
    application();
    // 20480 is 160 blocks of 128 bytes or 20 of 1024, so it comes out even with both XMODEM block
    // sizes.
    std::string served(20480, '\0');  // whole XMODEM blocks: no padding in the copy
    // i * 13 alone repeats after 256 bytes and would make all blocks alike. The slow i / 97 term
    // sets them apart: byte 0 is 0 and byte 1024 is 10, so a swapped or repeated block shows up in
    // the comparison.
    for (std::size_t i = 0; i < served.size(); ++i) served[i] = char((i * 13 + i / 97) & 0xff);
    ScriptedHttpServer server;
    server.route("/n2/ModuleNetworkConfig", Route::ok(QByteArray::fromStdString(served)));
    use_server(server.base());
    SimUnit a(dir, SimUnit::Kind::KIT, "3-1");
    SimUnit b(dir, SimUnit::Kind::KIT, "3-2");
    const auto r =
        run_process(TANDREL_STATION_PATH, {"--job", latest_job(), "--once", "--json"}, env());
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    for (const SimUnit* unit : {&a, &b}) {
        const auto images = unit->received();
        ASSERT_EQ(images.size(), 1u);
        // A plain truth check keeps a failure from printing 20 KB of binary data twice.
        EXPECT_TRUE(images[0] == served) << "the module received other bytes";
    }
    EXPECT_EQ(server.requests_for("/n2/ModuleNetworkConfig").size(), 1u);  // once, not per unit
    EXPECT_EQ(downloads_left(), 0);  // the downloaded file goes when the station stops
    // Each unit's run in the history names where the file came from.
    auto store = history::HistoryStore::open_local(
        QString::fromStdString(dir.file("data/Zentrik/Tandrel/history.sqlite3")));
    const auto runs = store->list_runs({}, 10);
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& summary : runs) {
        const auto run = store->find_run(summary.run_uuid);
        ASSERT_TRUE(run);
        // The role and the address have to match on the same image; two images that each match one
        // of them do not count.
        bool named = false;
        for (const auto& image : run->images)
            named |= image.role == "network information" &&
                     image.source == server.url("/n2/ModuleNetworkConfig");
        EXPECT_TRUE(named) << summary.slot.toStdString();
    }
}

TEST_F(StationCli, AFailedOrInterruptedDownloadTouchesNoUnit) {
    application();
    ScriptedHttpServer server;
    server.route("/n2/ModuleNetworkConfig", Route::answer(500));
    use_server(server.base());
    SimUnit unit(dir, SimUnit::Kind::KIT, "3-3");
    const auto r =
        run_process(TANDREL_STATION_PATH, {"--job", latest_job(), "--once", "--json"}, env());
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    // The message has to name the full address and the HTTP status, so that an operator can tell a
    // server fault from a wrong setting.
    EXPECT_NE(r.err.find("could not be downloaded from " +
                         server.url("/n2/ModuleNetworkConfig").toStdString() + ": 500"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("No unit was touched"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(unit.received().empty());
    EXPECT_EQ(downloads_left(), 0);

    // Ctrl-C while the body is held back.
    server.route("/n2/ModuleNetworkConfig", Route::ok(QByteArray(5000, 'N')).held_after(100));
    Process station(TANDREL_STATION_PATH, {"--job", latest_job(), "--json"}, env());
    // The server counts requests over its whole life. The first was the failed download above, so
    // the second means that this station is now waiting for its answer.
    ASSERT_TRUE(server.wait_for_requests(2, 30s));
    station.send_signal(SIGINT);
    const auto stopped = station.wait(10s);
    ASSERT_TRUE(stopped.exited);
    EXPECT_EQ(stopped.exit_code, 130) << stopped.err;
    EXPECT_EQ(stopped.out, "");
    EXPECT_TRUE(unit.received().empty());
    // The part already received must be gone too, not just a completed file.
    EXPECT_EQ(downloads_left(), 0);
    // Comes last, after the station has exited; released earlier, the download could finish and
    // the signal would no longer interrupt it.
    server.release();
}

// The firmware check after the boot: what the unit's application printed decides the verdict,
// and the record says which line passed and which version it named.
TEST_F(StationCli, TheCheckAfterTheBootPassesOnlyOnTheApplicationsLine) {
    write_file(dir.file("app.bin"), std::string(2000, 'A'));
    // The named group "version" is what the station reports as the version; the text around it
    // only has to match.
    const std::string pattern = R"(Zentrik app v(?<version>\d+\.\d+\.\d+) up)";
    // Each case sets when and what the simulated application prints against the seconds the check
    // allows. A delay of 700 ms fits into 5 s and passes; one of 4000 ms overruns 1 s and gives
    // the same error as an application that stays silent.
    struct Case {
        std::string name;
        std::vector<std::string> sim;
        double within_s;
        std::string result;  // "pass" or "fail"
        std::string error;   // part of the error; empty for a pass
    } cases[] = {
        {"runs", {"--app-text", "Zentrik app v2.4.1 up, tick {n}"}, 5, "pass", ""},
        {"late but in time",
         {"--app-text", "Zentrik app v2.4.1 up, tick {n}", "--app-start-delay", "700"}, 5, "pass", ""},
        {"never starts", {"--app-never-starts"}, 1, "fail", "the module printed nothing after the boot"},
        {"too late",
         {"--app-text", "Zentrik app v2.4.1 up, tick {n}", "--app-start-delay", "4000"}, 1, "fail",
         "the module printed nothing after the boot"},
        {"prints something else",
         {"--app-text", "HardFault at 0x0800{n}", "--app-interval", "50"}, 1, "fail",
         "no line the module printed after the boot matched the check (last lines: "},
    };
    int slot = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json job = {{"name", "check"},
                              {"user_app", "app.bin"},
                              {"boot", true},
                              {"expect", {{"pattern", pattern}, {"within_s", c.within_s}}}};
        write_file(dir.file("check.json"), job.dump());
        // Starts each case with an empty history, so the single run expected below is this case's
        // own. In the first case there is nothing to remove, which is not an error.
        std::filesystem::remove(dir.file("data/Zentrik/Tandrel/history.sqlite3"));
        // The unit is unplugged at the end of each turn of the loop, so the station finds one unit
        // and the result is the line before the summary.
        SimUnit unit(dir, SimUnit::Kind::KIT, "4-" + std::to_string(++slot), c.sim);
        const auto r = run_process(TANDREL_STATION_PATH,
                                   {"--job", dir.file("check.json"), "--once", "--json"}, env());
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.exit_code, c.result == "pass" ? 0 : 1) << r.out << r.err;
        const auto all = lines(r.out);
        ASSERT_GE(all.size(), 2u);
        const auto result = all[all.size() - 2];
        EXPECT_EQ(result["result"], c.result) << result;
        auto store = history::HistoryStore::open_local(
            QString::fromStdString(dir.file("data/Zentrik/Tandrel/history.sqlite3")));
        const auto runs = store->list_runs({}, 10);
        ASSERT_EQ(runs.size(), 1u);
        const auto run = store->find_run(runs[0].run_uuid);
        ASSERT_TRUE(run);
        EXPECT_EQ(run->result.toStdString(), c.result);
        // The image went in before any check, whatever the check said.
        ASSERT_EQ(run->images.size(), 1u);
        EXPECT_EQ(run->images[0].role, "user application");
        if (c.result == "pass") {
            // {n} is the simulator's line counter, so "tick 1" shows that the first matching line
            // settled the check.
            EXPECT_EQ(result["check_line"], "Zentrik app v2.4.1 up, tick 1");
            EXPECT_EQ(result["version"], "2.4.1");
            EXPECT_EQ(run->check_line, "Zentrik app v2.4.1 up, tick 1");
            EXPECT_EQ(run->app_version, "2.4.1");
            EXPECT_EQ(run->failed_step, "");
        } else {
            EXPECT_EQ(result["step"], "check");
            EXPECT_EQ(result["failure"], "check-failed");
            const std::string error = result["error"];
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_EQ(run->failed_step, "check");
            // The operator's output and the history must tell the same story, so the texts are
            // compared with each other and not with a fixed string.
            EXPECT_EQ(run->error_text.toStdString(), error);
            EXPECT_EQ(run->check_line, "");
            EXPECT_EQ(run->app_version, "");
            EXPECT_FALSE(result.contains("version"));
        }
        if (c.name == "prints something else") {
            // The last lines, not the first, and only a few of them.
            const std::string error = result["error"];
            // The closing quote matters: without it the search would also find later lines such as
            // 0x080010. At one line every 50 ms, about twenty are printed in the second allowed,
            // so the first has long dropped out.
            EXPECT_EQ(error.find("HardFault at 0x08001\""), std::string::npos) << error;
            const auto quoted = std::count(error.begin(), error.end(), '"');
            // Two quotation marks to a line, so ten of them mean five quoted lines.
            EXPECT_EQ(quoted, 10) << error;
            EXPECT_NE(error.find("\"HardFault at 0x0800"), std::string::npos) << error;
        }
    }
}

TEST_F(StationCli, AStopDuringTheCheckEndsItAtOnceAsCancelled) {
    write_file(dir.file("app.bin"), std::string(2000, 'A'));
    write_file(dir.file("check.json"),
               R"({"name": "c", "user_app": "app.bin", "boot": true,
                   "expect": {"pattern": "never printed", "within_s": 600}})");
    // The application prints nothing, so neither a match nor, for ten minutes, the time limit can
    // end the check before the signal does.
    SimUnit unit(dir, SimUnit::Kind::KIT, "4-9", {"--app-never-starts"});
    Process station(TANDREL_STATION_PATH, {"--job", dir.file("check.json"), "--json"}, env());
    // The check step begins after the image is in, so the signal falls into the wait for output
    // and not into the transfer. The result below confirms it by naming the step.
    ASSERT_TRUE(station.wait_for_stdout("\"step\":\"check\"", 30s)) << station.err();
    station.send_signal(SIGINT);
    // Far sooner than the check's ten minutes.
    const auto r = station.wait(10s);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 130);
    const auto all = lines(r.out);
    ASSERT_GE(all.size(), 2u);
    const auto result = all[all.size() - 2];
    EXPECT_EQ(result["result"], "cancelled");
    EXPECT_EQ(result["step"], "check");
}

}  // namespace
}  // namespace tandrel::test

namespace tandrel::test {
namespace {

TEST(ToolJsonLines, UpdaterPrintsStepProgressAndResultLines) {
    TempDir dir("tandrel-updater-json");
    write_file(dir.file("app.bin"), std::string(3000, 'A'));
    SimUnit unit(dir, SimUnit::Kind::KIT, "3-1");
    // The updater is given the port by name and does not search for units, so it needs none of the
    // folders that the station's tests set up.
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
    // The last progress line has to reach the total; stopping short would leave a program that
    // shows the progress below 100 % on a passed update.
    EXPECT_EQ(all[all.size() - 2]["done"], all[all.size() - 2]["total"]);
    EXPECT_EQ(all.back()["event"], "result");
    EXPECT_EQ(all.back()["result"], "pass");
}

}  // namespace
}  // namespace tandrel::test
