// The station engine against simulated units: parallel runs that do not disturb each other,
// unplug, replug, Stop, and the job file's checks.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>

#include "station/job.h"
#include "station/records.h"
#include "station/station.h"
#include "history/history_store.h"
#include "tests/station/units.h"
#include "tools/device/port_enumeration.h"

namespace tandrel::station {
namespace {

using namespace std::chrono_literals;
using test::SimUnit;
using test::TempDir;

std::string bytes(std::size_t n, unsigned salt) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + salt * 7 + i / 251) & 0xff);
    return s;
}

// Collects the stream and lets a test wait for a condition on it.
class Recorder {
  public:
    void operator()(const Event& e) {
        std::lock_guard lock(_m);
        _events.push_back(e);
        _cv.notify_all();
    }
    bool wait_for(const std::function<bool(const std::vector<Event>&)>& done,
                  std::chrono::milliseconds timeout = 60s) {
        std::unique_lock lock(_m);
        return _cv.wait_for(lock, timeout, [&] { return done(_events); });
    }
    std::vector<Event> results(const std::string& slot = {}) {
        std::lock_guard lock(_m);
        std::vector<Event> out;
        for (const auto& e : _events)
            if (e.kind == EventKind::RESULT && (slot.empty() || e.slot == slot)) out.push_back(e);
        return out;
    }
    int count(EventKind kind, const std::string& slot) {
        std::lock_guard lock(_m);
        return static_cast<int>(std::count_if(_events.begin(), _events.end(), [&](const Event& e) {
            return e.kind == kind && e.slot == slot;
        }));
    }

  private:
    std::mutex _m;
    std::condition_variable _cv;
    std::vector<Event> _events;
};

auto results_at_least(std::size_t n) {
    return [n](const std::vector<Event>& events) {
        return std::count_if(events.begin(), events.end(),
                             [](const Event& e) { return e.kind == EventKind::RESULT; }) >=
               static_cast<long>(n);
    };
}

auto progress_in(const std::string& slot, std::uint64_t at_least = 1) {
    return [slot, at_least](const std::vector<Event>& events) {
        return std::any_of(events.begin(), events.end(), [&](const Event& e) {
            return e.kind == EventKind::PROGRESS && e.slot == slot && e.done >= at_least;
        });
    };
}

class StationTest : public ::testing::Test {
  protected:
    TempDir dir{"tandrel-station"};

    std::string image(const std::string& name, std::size_t size, unsigned salt) {
        test::write_file(dir.file(name), bytes(size, salt));
        return dir.file(name);
    }

    Job job(std::size_t sys_size = 4000) {
        Job j;
        j.name = "test";
        j.system_image = JobImage{image("sys.bin", sys_size, 1), {}};
        j.user_app = JobImage{image("app.bin", 3000, 2), {}};
        j.purge_logs = true;
        j.boot = false;
        verify_job_files(j);
        return j;
    }

    StationOptions options() {
        StationOptions o;
        o.poll = 50ms;
        o.session.ports = std::make_shared<device::VirtualPortLister>(dir.file("ports"));
        o.session.units_root = dir.file("data");
        o.session.timing.capture_retry = 100ms;
        o.session.progress_interval = 20ms;
        return o;
    }
};

TEST_F(StationTest, UnitsRunInParallelAndOneUnitsFaultLeavesTheOthersAlone) {
    Job j = job();
    j.ble_image = JobImage{image("ble.bin", 6000, 3), {}};
    verify_job_files(j);
    SimUnit good(dir, SimUnit::Kind::KIT, "1-1.1");
    SimUnit refusing(dir, SimUnit::Kind::KIT, "1-1.2", {"--fail-image-commands", "9"});
    SimUnit nak(dir, SimUnit::Kind::KIT, "1-1.3", {"--nak-block", "2"});  // a retry, still a pass
    SimUnit corvane(dir, SimUnit::Kind::CORVANE, "1-1.4");
    Recorder rec;
    Station station(j, options(), std::ref(rec));
    station.start();
    ASSERT_TRUE(rec.wait_for(results_at_least(4)));
    station.stop();

    EXPECT_EQ(rec.results("1-1.1").at(0).result, Result::PASS);
    EXPECT_EQ(rec.results("1-1.3").at(0).result, Result::PASS);
    const Event corvane_result = rec.results("1-1.4").at(0);
    EXPECT_EQ(corvane_result.result, Result::PASS) << corvane_result.error;
    const Event failed = rec.results("1-1.2").at(0);
    EXPECT_EQ(failed.result, Result::FAIL);
    EXPECT_EQ(failed.step, STEP_SYSTEM_IMAGE);
    EXPECT_FALSE(failed.error.empty());

    // What the good units received is exactly the job's images.
    const std::vector<std::string> expected{bytes(4000, 1), bytes(3000, 2)};
    for (const SimUnit* unit : {&good, &nak}) {
        auto got = unit->received();
        ASSERT_EQ(got.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i)
            EXPECT_EQ(got[i].substr(0, expected[i].size()), expected[i]);
    }
    EXPECT_EQ(station.summary().passed, 3);
    EXPECT_EQ(station.summary().failed, 1);
}

TEST_F(StationTest, AUnitUnpluggedMidRunFailsAsUnpluggedAndAReplugStartsANewRun) {
    const Job j = job(200000);
    auto paced = std::make_unique<SimUnit>(dir, SimUnit::Kind::KIT, "1-1.5",
                                           std::vector<std::string>{"--baud", "115200"});
    Recorder rec;
    Station station(j, options(), std::ref(rec));
    station.start();
    ASSERT_TRUE(rec.wait_for(progress_in("1-1.5", 1024)));
    paced->unplug();
    ASSERT_TRUE(rec.wait_for(results_at_least(1), 10s));
    const Event r = rec.results("1-1.5").at(0);
    EXPECT_EQ(r.result, Result::FAIL);
    EXPECT_EQ(r.error, "unplugged");
    EXPECT_EQ(r.step, STEP_SYSTEM_IMAGE);

    // Plugged back into the same hub port: a new run in the same slot, which passes.
    SimUnit again(dir, SimUnit::Kind::KIT, "1-1.5");
    ASSERT_TRUE(rec.wait_for(results_at_least(2)));
    EXPECT_EQ(rec.results("1-1.5").at(1).result, Result::PASS);
    // It stays ended while plugged in: no third run however many scans pass.
    EXPECT_FALSE(rec.wait_for(results_at_least(3), 1s));
    EXPECT_EQ(rec.count(EventKind::UNIT, "1-1.5"), 2);
    station.stop();
}

TEST_F(StationTest, StopCancelsEveryUnitAndEachCanBeProgrammedAgainAtOnce) {
    const Job j = job(200000);
    SimUnit a(dir, SimUnit::Kind::KIT, "1-1.6", {"--baud", "115200"});
    SimUnit b(dir, SimUnit::Kind::KIT, "1-1.7", {"--baud", "115200"});
    SimUnit waiting(dir, SimUnit::Kind::KIT, "1-1.8");
    StationOptions o = options();
    o.parallel = 2;  // the third unit waits for a slot
    Recorder rec;
    auto station = std::make_unique<Station>(j, o, std::ref(rec));
    station->start();
    ASSERT_TRUE(rec.wait_for(progress_in("1-1.6", 1024)));
    ASSERT_TRUE(rec.wait_for(progress_in("1-1.7", 1024)));
    EXPECT_EQ(rec.count(EventKind::STEP, "1-1.8"), 0);
    const auto before = std::chrono::steady_clock::now();
    station->stop();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, 3s);  // generous for a loaded machine; the benchmark measures it
    for (const char* slot : {"1-1.6", "1-1.7", "1-1.8"}) {
        ASSERT_EQ(rec.results(slot).size(), 1u) << slot;
        EXPECT_EQ(rec.results(slot).at(0).result, Result::CANCELLED) << slot;
    }
    EXPECT_EQ(station->summary().cancelled, 3);

    // The modules were told: a new station programs them straight away, without a reset.
    const Job small = job(2000);
    Recorder again;
    station = std::make_unique<Station>(small, options(), std::ref(again));
    station->start();
    ASSERT_TRUE(again.wait_for(results_at_least(3)));
    station->stop();
    for (const auto& r : again.results()) EXPECT_EQ(r.result, Result::PASS) << r.slot << r.error;
}

TEST_F(StationTest, PurgeKeepsTheLogFirstAndTheHistoryRunCarriesSlotHostAndCopy) {
    test::write_file(dir.file("log.bin"), bytes(640, 9));
    Job j = job();
    SimUnit unit(dir, SimUnit::Kind::KIT, "1-1.9", {"--log", dir.file("log.bin"), "--id", "00c0ffee01"});
    Recorder rec;
    const QString history_file = QString::fromStdString(dir.file("history.sqlite3"));
    const RecordWriter records(j, "tandrel-station", history_file, "bench-3");
    Station station(j, options(), [&](const Event& e) {
        EXPECT_TRUE(records.write(e).isEmpty());
        rec(e);
    });
    station.start();
    ASSERT_TRUE(rec.wait_for(results_at_least(1)));
    station.stop();
    ASSERT_EQ(rec.results().at(0).result, Result::PASS) << rec.results().at(0).error;

    const auto copies = dir / "data/units/00c0ffee01";
    ASSERT_TRUE(std::filesystem::exists(copies));
    std::vector<std::filesystem::path> kept;
    for (const auto& f : std::filesystem::directory_iterator(copies)) kept.push_back(f.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(std::filesystem::file_size(kept[0]), 640u);

    auto store = tandrel::history::HistoryStore::open_local(history_file);
    const auto runs = store->list_runs({}, 10);
    ASSERT_EQ(runs.size(), 1u);
    const auto run = store->find_run(runs[0].run_uuid);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->module_id, "00c0ffee01");
    EXPECT_EQ(run->result, "pass");
    EXPECT_EQ(run->slot, "1-1.9");
    EXPECT_EQ(run->station, "bench-3");
    EXPECT_EQ(run->tool, "tandrel-station");
    EXPECT_EQ(run->job, QString::fromStdString(j.name));
    ASSERT_FALSE(run->images.empty());
    EXPECT_EQ(run->images[0].sha256.toStdString(), j.system_image->sha256);
    ASSERT_EQ(run->purges.size(), 1u);
    EXPECT_EQ(run->purges[0].copy_path.toStdString(), kept[0].string());
    QFile copy(QString::fromStdString(kept[0].string()));
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(run->purges[0].copy_sha256,
              QString::fromLatin1(
                  QCryptographicHash::hash(copy.readAll(), QCryptographicHash::Sha256).toHex()));
    // The per-unit record lines are gone.
    EXPECT_FALSE(std::filesystem::exists(dir / "records"));
}

// --- the job file ---

TEST(JobFile, ParsesPathsDigestsAndOptionsOrSaysWhatIsWrong) {
    const std::string digest(64, 'a');
    struct Case {
        std::string json;
        std::string error;  // empty: valid
    } cases[] = {
        {R"({"name": "n"})", ""},
        {R"({"name": "n", "system_image": "img/sys.bin", "baud": 921600, "boot": true})", ""},
        {R"({"name": "n", "user_app": {"path": "/abs/app.bin", "sha256": ")" + digest + R"("}})", ""},
        {R"({"name": "n", "network_info": "latest-sdk1", "ble_image": null})", ""},
        {R"({"system_image": "x"})", "\"name\""},
        {R"({"name": "n", "baud": 1200})", "\"baud\""},
        {R"({"name": "n", "baud": "fast"})", "\"baud\""},
        {R"({"name": "n", "boot": "yes"})", "\"boot\""},
        {R"({"name": "n", "user_app": {"path": "a", "sha256": "xyz"}})", "sha256"},
        {R"({"name": "n", "user_app": 7})", "\"user_app\""},
        {R"({"name": "n", "firmware": "a"})", "unknown member \"firmware\""},
        {R"({"name": "n", "system_image": ""})", "empty path"},
        {R"([1, 2])", "JSON object"},
        {R"({"name": "n", "baud": 1e400})", "not valid JSON"},
        {R"({"name": "n", "baud": 115200.5})", "\"baud\""},
        {R"({"name": "n", "baud": -115200})", "\"baud\""},
        {R"({"name": "n", "baud": 18446744073709551616})", "\"baud\""},
        {R"({"name": "n", "purge_logs": 1})", "\"purge_logs\""},
        {R"({"name": 7})", "\"name\""},
        {R"({"name": "line\n3"})", "control character"},
        {R"({"name": ")" + std::string(201, 'n') + R"("})", "longer than 200 bytes"},
        {R"({"name": "n", "system_image": "a\u0000.bin"})", "NUL"},
        {R"({"name": "n", "user_app": {"path": 7}})", "\"path\""},
        {R"({"name": "n", "user_app": {"path": "a", "sha256": 1e3}})", "sha256"},
        {R"({"name": "n", "user_app": {"path": "a", "size": 1}})", "unknown member \"size\""},
        {R"({"name": )", "not valid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        if (c.error.empty()) {
            EXPECT_NO_THROW(parse_job(c.json, "/base"));
        } else {
            try {
                parse_job(c.json, "/base");
                ADD_FAILURE() << "accepted";
            } catch (const JobError& e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            }
        }
    }
    const Job j = parse_job(
        R"({"name": "n", "system_image": "img/sys.bin", "user_app": {"path": "/abs/app.bin"}, "network_info": "latest-sdk2"})",
        "/base/jobs");
    EXPECT_EQ(j.system_image->path, "/base/jobs/img/sys.bin");
    EXPECT_EQ(j.user_app->path, "/abs/app.bin");
    EXPECT_EQ(j.network_info_source, NetworkInfoSource::LATEST_SDK2);
    EXPECT_EQ(j.baud, 115200u);
}

TEST(JobFile, SaveWritesDigestsAndAChangedFileIsRefused) {
    TempDir dir("tandrel-job");
    std::filesystem::create_directories(dir / "images");
    test::write_file(dir.file("images/sys.bin"), "system image v1");
    Job j;
    j.name = "line 3";
    j.system_image = JobImage{dir / "images/sys.bin", {}};
    j.purge_logs = true;
    save_job(dir / "job.json", j);

    Job loaded = load_job(dir / "job.json");
    EXPECT_EQ(loaded.system_image->sha256, file_sha256(dir / "images/sys.bin"));
    EXPECT_NO_THROW(verify_job_files(loaded));
    EXPECT_TRUE(loaded.purge_logs);

    test::write_file(dir.file("images/sys.bin"), "system image v2");
    try {
        verify_job_files(loaded);
        FAIL() << "a changed image was accepted";
    } catch (const JobError& e) {
        EXPECT_NE(std::string(e.what()).find("has changed since the job was saved"), std::string::npos);
    }
    std::filesystem::remove(dir / "images/sys.bin");
    EXPECT_THROW(verify_job_files(loaded), JobError);

    // A hand-written job with a relative path, no digest: taken from the job file's folder.
    test::write_file(dir.file("images/sys.bin"), "v3");
    test::write_file(dir.file("hand.json"), R"({"name": "h", "system_image": "images/sys.bin"})");
    Job hand = load_job(dir / "hand.json");
    EXPECT_EQ(hand.system_image->path, std::filesystem::path(dir.file("images/sys.bin")));
    EXPECT_NO_THROW(verify_job_files(hand));
}

TEST(Slots, TheSlotIsTheUsbLocationWithoutTheInterface) {
    EXPECT_EQ(slot_of("1-1.4:1.0"), "1-1.4");
    EXPECT_EQ(slot_of("1-1.4:1.3"), "1-1.4");
    EXPECT_EQ(slot_of("3-2"), "3-2");
    EXPECT_EQ(catalogue_entry({"/dev/x", 0x2FE3, 0x7A3C, "1-1.4:1.3"}), &device::DEV_CORVANE_BT);
    EXPECT_EQ(catalogue_entry({"/dev/x", 0x2FE3, 0x7A3C, "1-1.4:1.0"}), &device::DEV_CORVANE_MM);
    EXPECT_EQ(catalogue_entry({"/dev/x", 0x1234, 0x5678, "1-1.4:1.0"}), nullptr);
    EXPECT_EQ(catalogue_entry({"/dev/ttyS0", std::nullopt, std::nullopt, std::nullopt}), nullptr);
}

}  // namespace
}  // namespace tandrel::station
