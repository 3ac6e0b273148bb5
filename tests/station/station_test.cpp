// The station against simulated units: parallel runs that do not disturb each other, what each
// unit received under which command, unplug, replug, a unit swapped in a slot, Stop, the records
// the station writes itself, and the job file's checks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "engine/device_kind.h"
#include "history/history_store.h"
#include "history/history_sync.h"
#include "station/job.h"
#include "station/station.h"
#include "tests/station/units.h"
#include "tests/support/application.h"
#include "tools/device/port_enumeration.h"

namespace tandrel::station {
namespace {

using namespace std::chrono_literals;
using test::SimUnit;
using test::TempDir;

// Runs a Station inside the test process against simulated units, then checks its events, the
// bytes each unit received and the history it wrote; the last tests cover job files and slots
// without a station. The fixture's job() writes generated images, prepare_station_job() turns the
// job into what the engine runs, and the station hands its events to a Recorder, on which the test
// waits. Contents follow from size and salt alone, so a test rebuilds what it expects instead of
// keeping it. History is read only after stop().
std::string bytes(std::size_t n, unsigned salt) {
    std::string s(n, '\0');
    // The i / 251 term keeps the pattern from repeating every 256 bytes, which would hide a lost
    // stretch of that length. With salt 1, byte 0 is 7 and byte 256 is 8. The salt shifts the
    // whole sequence, so images with different salts differ from the first byte: salt 77 starts
    // with 27.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + salt * 7 + i / 251) & 0xff);
    return s;
}

// Collects the stream and lets a test wait for a condition on it.
class Recorder {
  public:
    // The station calls this while the test thread may be reading, so both sides go through the
    // mutex.
    void operator()(const Event& e) {
        std::lock_guard lock(_m);
        _events.push_back(e);
        _cv.notify_all();
    }
    // The condition sees the whole stream from its start, so an event that arrived before the call
    // still counts. It runs with the mutex held and must not call another method of the Recorder,
    // which would deadlock. False means the time ran out; a test can also expect that, to show
    // that nothing more happens.
    bool wait_for(const std::function<bool(const std::vector<Event>&)>& done,
                  std::chrono::milliseconds timeout = 60s) {
        std::unique_lock lock(_m);
        return _cv.wait_for(lock, timeout, [&] { return done(_events); });
    }
    // An empty slot selects every slot. Results come in the order they arrived, so at(1) for a
    // slot is its second run, and at() throws when there is none.
    std::vector<Event> results(const std::string& slot = {}) {
        std::lock_guard lock(_m);
        std::vector<Event> out;
        for (const auto& e : _events)
            if (e.kind == EventKind::RESULT && (slot.empty() || e.slot == slot)) out.push_back(e);
        return out;
    }
    // Returns a copy, so the caller can walk the events without holding the lock.
    std::vector<Event> all() {
        std::lock_guard lock(_m);
        return _events;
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

// Counts results of any outcome over all slots: a failed, cancelled or skipped unit counts like a
// passed one.
auto results_at_least(std::size_t n) {
    return [n](const std::vector<Event>& events) {
        return std::count_if(events.begin(), events.end(),
                             [](const Event& e) { return e.kind == EventKind::RESULT; }) >=
               static_cast<long>(n);
    };
}

// The slot is captured by value, because the returned condition outlives the argument it was made
// from. A higher at_least makes sure the transfer is well under way before the test interferes.
auto progress_in(const std::string& slot, std::uint64_t at_least = 1) {
    return [slot, at_least](const std::vector<Event>& events) {
        return std::any_of(events.begin(), events.end(), [&](const Event& e) {
            return e.kind == EventKind::PROGRESS && e.slot == slot && e.done >= at_least;
        });
    };
}

class StationTest : public ::testing::Test {
  protected:
    // The history opens Qt SQL connections on the test's thread: Qt's data for that thread
    // belongs to an application object, without which it is left behind at exit.
    StationTest() { test::application(); }
    // A member of the fixture, so it outlives the units and stations, which are locals of the test
    // bodies.
    TempDir dir{"tandrel-station"};

    // Writing the same name again replaces the file, which a second call of job() in one test does
    // to both images.
    std::string image(const std::string& name, std::size_t size, unsigned salt) {
        test::write_file(dir.file(name), bytes(size, salt));
        return dir.file(name);
    }

    // Salt 1 marks the system image and salt 2 the user application; the tests rebuild the
    // expected bytes from these numbers. Neither image carries a digest, so changing a size needs
    // no other edit.
    Job job(std::size_t sys_size = 4000) {
        Job j;
        j.name = "test";
        j.system_image = JobImage{image("sys.bin", sys_size, 1), {}};
        j.user_app = JobImage{image("app.bin", 3000, 2), {}};
        j.purge_logs = true;
        j.boot = false;
        return j;
    }

    // Short intervals keep the tests quick: a plug or unplug shows at a scan within about 50 ms,
    // and progress comes often enough to act in the middle of a transfer. Copies of purged logs
    // land below units_root, in units/<module id>.
    StationOptions options() {
        StationOptions o;
        o.poll = 50ms;
        o.unit.ports = std::make_shared<device::VirtualPortLister>(dir.file("ports"));
        o.unit.units_root = dir.file("data");
        o.unit.timing.capture_retry = 100ms;
        o.unit.progress_interval = 20ms;
        return o;
    }

    // Options whose every result is recorded in the test's own history file.
    StationOptions recorded() {
        StationOptions o = options();
        // The tool and station names given here come back as the tool and station fields of each
        // recorded run.
        o.records = RecordSettings{"tandrel-station", history_file(), "bench-3"};
        return o;
    }
    QString history_file() const { return QString::fromStdString(dir.file("history.sqlite3")); }

    // Every run in the test's history, by slot.
    std::map<std::string, history::Run> runs() {
        // The map holds one run per slot, so a later entry of the list replaces an earlier one.
        // Use it only where each slot ran once.
        std::map<std::string, history::Run> out;
        auto store = history::HistoryStore::open_local(history_file());
        for (const auto& summary : store->list_runs({}, 100))
            out[summary.slot.toStdString()] = *store->find_run(summary.run_uuid);
        return out;
    }
};

TEST_F(StationTest, UnitsRunInParallelAndOneUnitsFaultLeavesTheOthersAlone) {
    Job j = job();
    // Only here does the job hold a BLE image. The kits must not get it, which the count of two
    // received images below checks.
    j.ble_image = JobImage{image("ble.bin", 6000, 3), {}};
    SimUnit good(dir, SimUnit::Kind::KIT, "1-1.1");
    SimUnit refusing(dir, SimUnit::Kind::KIT, "1-1.2", {"--fail-image-commands", "9"});
    SimUnit nak(dir, SimUnit::Kind::KIT, "1-1.3", {"--nak-block", "2"});  // a retry, still a pass
    SimUnit corvane(dir, SimUnit::Kind::CORVANE, "1-1.4");
    Recorder rec;
    // The Recorder holds a mutex and cannot be copied; std::ref makes the station write into the
    // very object the test reads.
    Station station(prepare_station_job(j), options(), std::ref(rec));
    station.start();
    // One result per unit has to be in before stop(), which would cancel a unit still running.
    ASSERT_TRUE(rec.wait_for(results_at_least(4)));
    station.stop();

    EXPECT_EQ(rec.results("1-1.1").at(0).result, Result::PASS);
    EXPECT_EQ(rec.results("1-1.3").at(0).result, Result::PASS);
    const Event corvane_result = rec.results("1-1.4").at(0);
    EXPECT_EQ(corvane_result.result, Result::PASS) << corvane_result.error();
    const Event failed = rec.results("1-1.2").at(0);
    EXPECT_EQ(failed.result, Result::FAIL);
    EXPECT_EQ(failed.step, engine::Step::SYSTEM_IMAGE);
    EXPECT_EQ(failed.failure->kind, engine::FailureKind::IMAGE_REFUSED);

    // What the good units received is exactly the job's images.
    const std::vector<std::string> expected{bytes(4000, 1), bytes(3000, 2)};
    for (const SimUnit* unit : {&good, &nak}) {
        auto got = unit->received();
        ASSERT_EQ(got.size(), 2u);
        // XMODEM sends whole blocks of 128 bytes, so the last one may be padded: 4000 bytes take
        // 32 blocks, or 4096 bytes. Only the image's own length is compared.
        for (std::size_t i = 0; i < 2; ++i)
            EXPECT_EQ(got[i].substr(0, expected[i].size()), expected[i]);
    }
    EXPECT_EQ(station.summary().passed, 3);
    EXPECT_EQ(station.summary().failed, 1);
}

TEST_F(StationTest, AUnitUnpluggedMidRunFailsAsUnpluggedAndAReplugStartsANewRun) {
    // At 115200 baud and ten bits a byte this image takes about 17 s, which leaves room to pull
    // the unit out in the middle of it.
    const Job j = job(200000);
    auto paced = std::make_unique<SimUnit>(dir, SimUnit::Kind::KIT, "1-1.5",
                                           std::vector<std::string>{"--baud", "115200"});
    Recorder rec;
    Station station(prepare_station_job(j), options(), std::ref(rec));
    station.start();
    ASSERT_TRUE(rec.wait_for(progress_in("1-1.5", 1024)));
    paced->unplug();
    // Ten seconds is less than the full transfer would need, so the result has to come from the
    // unplug and not from a run that went on to its end.
    ASSERT_TRUE(rec.wait_for(results_at_least(1), 10s));
    const Event r = rec.results("1-1.5").at(0);
    EXPECT_EQ(r.result, Result::FAIL);
    EXPECT_EQ(r.error(), "unplugged");
    EXPECT_EQ(r.step, engine::Step::SYSTEM_IMAGE);

    // Plugged back into the same hub port: a new run in the same slot, which passes.
    SimUnit again(dir, SimUnit::Kind::KIT, "1-1.5");
    ASSERT_TRUE(rec.wait_for(results_at_least(2)));
    EXPECT_EQ(rec.results("1-1.5").at(1).result, Result::PASS);
    // It stays ended while plugged in: no third run however many scans pass.
    EXPECT_FALSE(rec.wait_for(results_at_least(3), 1s));
    // One UNIT event for each time the unit was plugged in, not one for each scan: the second just
    // waited through covers about 20 scans at 50 ms.
    EXPECT_EQ(rec.count(EventKind::UNIT, "1-1.5"), 2);
    station.stop();
}

TEST_F(StationTest, StopCancelsEveryUnitRecordsTheStartedOnesAndEachCanBeProgrammedAgain) {
    const Job j = job(200000);
    // Fixed ids let the test tie each history record to the module it came from.
    SimUnit a(dir, SimUnit::Kind::KIT, "1-1.6", {"--baud", "115200", "--id", "00000000a6"});
    SimUnit b(dir, SimUnit::Kind::KIT, "1-1.7", {"--baud", "115200", "--id", "00000000a7"});
    SimUnit waiting(dir, SimUnit::Kind::KIT, "1-1.8");
    StationOptions o = recorded();
    o.parallel = 2;  // the third unit waits for a slot
    Recorder rec;
    auto station = std::make_unique<Station>(prepare_station_job(j), o, std::ref(rec));
    station->start();
    ASSERT_TRUE(rec.wait_for(progress_in("1-1.6", 1024)));
    ASSERT_TRUE(rec.wait_for(progress_in("1-1.7", 1024)));
    // The waiting unit has been found but has not begun a step; the later checks on its start time
    // and its missing record rest on this.
    EXPECT_EQ(rec.count(EventKind::STEP, "1-1.8"), 0);
    const auto before = std::chrono::steady_clock::now();
    // By the time stop() returns, the result of each unit is in the stream, so the checks below
    // read it without waiting. The paced transfers would have needed many seconds more.
    station->stop();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, 3s);  // generous for a loaded machine; the benchmark measures it
    // When each slot was found, taken from its UNIT event, as the lower bound for the start times
    // checked below.
    std::map<std::string, std::chrono::system_clock::time_point> found;
    for (const auto& e : rec.all())
        if (e.kind == EventKind::UNIT) found[e.slot] = e.time;
    for (const char* slot : {"1-1.6", "1-1.7", "1-1.8"}) {
        // Exactly one result per slot: stopping must neither lose a unit nor report it twice.
        ASSERT_EQ(rec.results(slot).size(), 1u) << slot;
        const Event r = rec.results(slot).at(0);
        EXPECT_EQ(r.result, Result::CANCELLED) << slot;
        // Started when it was found (or when it started), never at the epoch.
        EXPECT_GE(r.started, found.at(slot)) << slot;
        EXPECT_LE(r.started, r.ended) << slot;
    }
    // This unit never ran, so its start is exactly the time it was found; for the other two only
    // an order can be checked.
    EXPECT_EQ(rec.results("1-1.8").at(0).started, found.at("1-1.8"));
    EXPECT_EQ(station->summary().cancelled, 3);

    // The station recorded the two runs it had started, as the units told it; the waiting unit
    // was never touched and has no run.
    const auto kept = runs();
    ASSERT_EQ(kept.size(), 2u);
    for (const auto& [slot, id] : {std::pair{"1-1.6", "00000000a6"}, std::pair{"1-1.7", "00000000a7"}}) {
        const history::Run& run = kept.at(slot);
        EXPECT_EQ(run.result, "cancelled");
        EXPECT_EQ(run.module_id, id);
        // A cancelled run keeps the step it was in, just as a failed one does.
        EXPECT_EQ(run.failed_step, "system image");
        EXPECT_GT(run.started.toMSecsSinceEpoch(), 0);
    }

    // The modules were told: a new station programs them straight away, without a reset.
    const Job small = job(2000);
    Recorder again;
    // The new station is built before the assignment destroys the old one, which has already
    // stopped, so the two never drive the same units at once.
    station = std::make_unique<Station>(prepare_station_job(small), options(), std::ref(again));
    station->start();
    ASSERT_TRUE(again.wait_for(results_at_least(3)));
    station->stop();
    for (const auto& r : again.results()) EXPECT_EQ(r.result, Result::PASS) << r.slot << r.error();
}

TEST_F(StationTest, PurgeKeepsTheLogFirstAndTheHistoryRunCarriesSlotHostAndCopy) {
    // Neither image of this job uses salt 9, so the log's copy cannot be mistaken for one of them.
    test::write_file(dir.file("log.bin"), bytes(640, 9));
    Job j = job();
    j.lot = JobLot{"lot 2027-01", 40};
    SimUnit unit(dir, SimUnit::Kind::KIT, "1-1.9", {"--log", dir.file("log.bin"), "--id", "00c0ffee01"});
    Recorder rec;
    // Kept in a variable because it holds the digest the history must show; the job itself was
    // given none.
    const engine::Job images = prepare_station_job(j);
    Station station(images, recorded(), std::ref(rec));
    station.start();
    // The record follows the result, so a RESULT event would be too early a sign. A RECORD event
    // says that the attempt to write the run has ended; its recorded flag tells whether it worked.
    ASSERT_TRUE(rec.wait_for([](const auto& events) {
        return std::any_of(events.begin(), events.end(),
                           [](const Event& e) { return e.kind == EventKind::RECORD; });
    }));
    station.stop();
    ASSERT_EQ(rec.results().at(0).result, Result::PASS) << rec.results().at(0).error();

    // The folder is named after the module's id and not its slot, so the copy can be found by unit
    // wherever it was plugged in.
    const auto copies = dir / "data/units/00c0ffee01";
    ASSERT_TRUE(std::filesystem::exists(copies));
    std::vector<std::filesystem::path> kept;
    for (const auto& f : std::filesystem::directory_iterator(copies)) kept.push_back(f.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(std::filesystem::file_size(kept[0]), 640u);

    const auto all = runs();
    ASSERT_EQ(all.size(), 1u);
    const history::Run& run = all.at("1-1.9");
    EXPECT_EQ(run.module_id, "00c0ffee01");
    EXPECT_EQ(run.result, "pass");
    EXPECT_EQ(run.station, "bench-3");
    EXPECT_EQ(run.tool, "tandrel-station");
    EXPECT_EQ(run.job, QString::fromStdString(j.name));
    EXPECT_EQ(run.lot, "lot 2027-01");
    ASSERT_EQ(run.images.size(), 2u);
    EXPECT_EQ(run.images[0].sha256.toStdString(), images.module_images[0].sha256);
    ASSERT_EQ(run.purges.size(), 1u);
    // The record must name the very file found on disk, and its digest must fit the bytes read
    // back from there, so that a copy can later be checked against its run.
    EXPECT_EQ(run.purges[0].copy_path.toStdString(), kept[0].string());
    QFile copy(QString::fromStdString(kept[0].string()));
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    const QByteArray log = copy.readAll();
    EXPECT_EQ(log.toStdString(), bytes(640, 9));
    EXPECT_EQ(run.purges[0].copy_sha256,
              QString::fromLatin1(QCryptographicHash::hash(log, QCryptographicHash::Sha256).toHex()));
}

// What a module's --images folder holds: file name (NNNN-<command>.bin) and contents.
std::vector<std::pair<std::string, std::string>> received_files(const SimUnit& unit) {
    std::vector<std::pair<std::string, std::string>> out;
    // With an error code, a folder that does not exist gives an empty list instead of an
    // exception, which suits a unit that was never sent anything.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(unit.images_dir(), ec))
        if (!e.path().filename().string().starts_with("."))
            out.emplace_back(e.path().filename().string(), test::read_file(e.path().string()));
    // Directory order is unspecified. The zero-padded number at the front of each name makes the
    // sorted order the order of arrival.
    std::sort(out.begin(), out.end());
    return out;
}

// Lowercase hex, the form in which the history stores its digests, so the two compare as text.
std::string sha256_of(const std::string& data) {
    return QCryptographicHash::hash(QByteArray::fromStdString(data), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

TEST_F(StationTest, EachImageGoesInUnderItsOwnCommandAndTheRecordSaysWhatTheUnitGot) {
    Job j = job();
    // Salt 3 sets the third image apart from the system image and the user application.
    j.network_info = JobImage{image("net.bin", 1000, 3), {}};
    j.network_info_source = NetworkInfoSource::FILE;
    j.purge_logs = false;
    SimUnit clean(dir, SimUnit::Kind::KIT, "1-2.1", {"--id", "0000000021"});
    // One refused block must cost one retry and leave the stored image unchanged.
    SimUnit nak(dir, SimUnit::Kind::KIT, "1-2.2", {"--id", "0000000022", "--nak-block", "3"});
    Recorder rec;
    Station station(prepare_station_job(j), recorded(), std::ref(rec));
    station.start();
    ASSERT_TRUE(rec.wait_for(results_at_least(2)));
    station.stop();

    // In sending order. The system image's command carries its size in bytes, hence a4000 for 4000
    // bytes; the other two are bare letters.
    const std::vector<std::string> commands{"a4000", "s", "o"};
    const std::vector<std::string> sent{bytes(4000, 1), bytes(3000, 2), bytes(1000, 3)};
    const auto kept = runs();
    // Both units must end with the same files and differ only in the number of retries, 0 and 1.
    for (const auto& [unit, slot, retries] :
         {std::tuple{&clean, "1-2.1", 0}, std::tuple{&nak, "1-2.2", 1}}) {
        SCOPED_TRACE(slot);
        const auto got = received_files(*unit);
        ASSERT_EQ(got.size(), 3u);
        const history::Run& run = kept.at(slot);
        EXPECT_EQ(run.result, "pass");
        EXPECT_EQ(run.retries, retries);
        ASSERT_EQ(run.images.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            // For i = 0 this expects 0001-a4000.bin, which checks the order and the command
            // together.
            EXPECT_EQ(got[i].first, "000" + std::to_string(i + 1) + "-" + commands[i] + ".bin");
            EXPECT_EQ(got[i].second.substr(0, sent[i].size()), sent[i]);
            // The record, field by field, against what the module received.
            const auto& image = run.images[i];
            // The size on record is that of the image, 4000, without the padding of the last
            // block.
            EXPECT_EQ(image.size, static_cast<qint64>(sent[i].size()));
            // The digest is taken from what the module stored, cut to the image's length, so the
            // record is held against the receiving end and not against the file that was sent.
            EXPECT_EQ(image.sha256.toStdString(), sha256_of(got[i].second.substr(0, sent[i].size())));
        }
        EXPECT_EQ(run.images[0].role, "system image");
        EXPECT_EQ(run.images[1].role, "user application");
        EXPECT_EQ(run.images[2].role, "network information");
    }
    EXPECT_EQ(rec.results("1-2.2").at(0).retries, 1);
}

TEST_F(StationTest, AnImageFileReplacedWhileTheStationRunsChangesNothingUnitsGet) {
    const Job j = job(60000);
    // At 460800 baud and ten bits a byte, 60000 bytes take about 1.3 s, long enough to replace the
    // file while this unit is still receiving it.
    SimUnit first(dir, SimUnit::Kind::KIT, "1-3.1", {"--baud", "460800"});
    SimUnit second(dir, SimUnit::Kind::KIT, "1-3.2");
    StationOptions o = recorded();
    o.parallel = 1;  // the second unit starts after the file was replaced
    Recorder rec;
    Station station(prepare_station_job(j), o, std::ref(rec));
    station.start();
    ASSERT_TRUE(rec.wait_for(progress_in("1-3.1", 1024)));
    // The replacement has the same length and differs only in content, so neither the sizes nor
    // the commands could show a mix-up; the byte comparison below does.
    test::write_file(dir.file("sys.bin"), bytes(60000, 77));
    ASSERT_TRUE(rec.wait_for(results_at_least(2)));
    station.stop();
    const std::string original = bytes(60000, 1);
    const auto kept = runs();
    for (const auto& [unit, slot] : {std::pair{&first, "1-3.1"}, std::pair{&second, "1-3.2"}}) {
        const auto got = received_files(*unit);
        ASSERT_EQ(got.size(), 2u) << slot;
        // Compared inside EXPECT_TRUE, so a failure prints the slot and not two strings of 60000
        // bytes.
        EXPECT_TRUE(got[0].second.substr(0, original.size()) == original) << slot;
        EXPECT_EQ(kept.at(slot).images.at(0).sha256.toStdString(), sha256_of(original)) << slot;
    }
}

// Registers a port by hand, as a simulator would, for a device path the test controls.
void register_port(const std::string& file, const std::string& device, const std::string& location,
                   int owner) {
    // These vendor and product ids are the ones device_kind() takes for a kit.
    const nlohmann::json j{{"device", device}, {"vid", 0x0403}, {"pid", 0x6001},
                           {"location", location}, {"owner_pid", owner}};
    // The temporary file lies in the same folder, since a rename replaces atomically only within
    // one filesystem. Its mode is set before the rename, so the entry appears complete.
    const std::string tmp = file + ".tmp";
    test::write_file(tmp, j.dump());
    ::chmod(tmp.c_str(), 0600);
    std::filesystem::rename(tmp, file);  // atomically: no scan sees the slot empty
}

TEST_F(StationTest, AUnitSwappedWithinOneScanUnderTheSamePortPathGetsARunOfItsOwn) {
    // The slot's port path stays the same (a link the test points at each module), as a real
    // /dev/ttyUSB0 does when one kit is swapped for another between two scans.
    std::filesystem::create_directories(dir / "ports");
    ::chmod(dir.file("ports").c_str(), 0700);
    const std::string link = dir.file("tty-slot"), reg = dir.file("ports/slot.json");
    // Both modules register in a folder the station does not scan. It sees only the hand-written
    // slot.json, so the slot is 1-4.1 and 9-9 never shows up.
    SimUnit a(dir, SimUnit::Kind::KIT, "9-9", {"--id", "00000000aa"}, dir.file("sim-ports"));
    std::filesystem::create_symlink(a.module_port(), link);
    // After the swap the device path, ids and location are all the same; only the owner's pid and
    // the target of the link differ.
    register_port(reg, link, "1-4.1:1.0", a.pid());
    StationOptions o = recorded();
    o.poll = 100ms;
    Recorder rec;
    Station station(prepare_station_job(job(2000)), o, std::ref(rec));
    station.start();
    ASSERT_TRUE(rec.wait_for(results_at_least(1)));
    ASSERT_EQ(rec.results().at(0).module_id, "00000000aa");

    // Swap: the new module is in place before the old one goes; no scan finds the slot empty.
    SimUnit b(dir, SimUnit::Kind::KIT, "9-9", {"--id", "00000000bb"}, dir.file("sim-ports"));
    // Creating a link under a name already taken fails, so the new one gets a name of its own and
    // is then renamed over the old, which leaves no moment without a link.
    std::filesystem::create_symlink(b.module_port(), link + ".new");
    std::filesystem::rename(link + ".new", link);
    register_port(reg, link, "1-4.1:1.0", b.pid());
    a.unplug();
    ASSERT_TRUE(rec.wait_for(results_at_least(2), 30s)) << "the swapped unit got no run";
    station.stop();
    const Event second = rec.results().at(1);
    EXPECT_EQ(second.slot, "1-4.1");
    EXPECT_EQ(second.result, Result::PASS) << second.error();
    // The id proves that the second run talked to the new module and was not a repeat on the old
    // one.
    EXPECT_EQ(second.module_id, "00000000bb");
    EXPECT_EQ(received_files(b).size(), 2u);
}

TEST_F(StationTest, WaitingUnitsStartInPlugOrder) {
    // Plugged in as 10, 2, 3 and expected as 2, 3, 10. That is neither the order of creation nor
    // that of plain text, where 1-5.10 comes before 1-5.2: port numbers compare as numbers.
    SimUnit u10(dir, SimUnit::Kind::KIT, "1-5.10");
    SimUnit u2(dir, SimUnit::Kind::KIT, "1-5.2");
    SimUnit u3(dir, SimUnit::Kind::KIT, "1-5.3");
    StationOptions o = options();
    // With one unit at a time, the order of the starts can be read from the stream.
    o.parallel = 1;
    Recorder rec;
    Station station(prepare_station_job(job(1000)), o, std::ref(rec));
    station.start();
    ASSERT_TRUE(rec.wait_for(results_at_least(3)));
    station.stop();
    // Takes each slot at its first STEP event and ignores its later ones. UNIT events would not
    // do, as they tell when a unit was found and not when it started.
    std::vector<std::string> order;
    for (const auto& e : rec.all())
        if (e.kind == EventKind::STEP && std::find(order.begin(), order.end(), e.slot) == order.end())
            order.push_back(e.slot);
    EXPECT_EQ(order, (std::vector<std::string>{"1-5.2", "1-5.3", "1-5.10"}));
}

TEST_F(StationTest, AFailedRunKeepsTheImagesThatWentIn) {
    Job j = job();
    // image() serves here just to write 300 generated bytes as the module's log. The purge comes
    // after the images, so its failure finds both of them already in the module.
    SimUnit unit(dir, SimUnit::Kind::KIT, "1-6.1", {"--purge-fail", "--log", image("log.bin", 300, 4)});
    Recorder rec;
    Station station(prepare_station_job(j), recorded(), std::ref(rec));
    station.start();
    ASSERT_TRUE(rec.wait_for(results_at_least(1)));
    station.stop();
    const Event r = rec.results().at(0);
    EXPECT_EQ(r.result, Result::FAIL);
    EXPECT_EQ(r.step, engine::Step::PURGE);
    // Copied on purpose: runs() returns a temporary map, and a reference into it would dangle
    // after this statement.
    const history::Run run = runs().at("1-6.1");
    EXPECT_EQ(run.failed_step, "purge");
    ASSERT_EQ(run.images.size(), 2u);
    EXPECT_EQ(run.images[0].role, "system image");
    EXPECT_EQ(run.images[1].role, "user application");
    EXPECT_EQ(received_files(unit).size(), 2u);
}

TEST_F(StationTest, AHistoryThatCannotBeWrittenHoldsUpNoUnitAndEveryRunWaitsInTheOutbox) {
    // Another writer holds the history: every write waits for it, then gives up.
    history::HistoryStore::open_local(history_file());  // the file and its schema
    // A write now gives up after 1.5 s, which keeps the test short yet leaves the small units time
    // to finish first. The setting is static and reaches beyond this test, so it is set again at
    // the end.
    history::HistoryStore::set_busy_timeout(1500);
    {
        // A connection name of its own keeps this one apart from those the history opens.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "locker");
        db.setDatabaseName(history_file());
        ASSERT_TRUE(db.open());
        QSqlQuery lock(db);
        // SQLite lets no other connection write until this transaction ends, so it has to stay
        // open until the station has stopped.
        ASSERT_TRUE(lock.exec("BEGIN EXCLUSIVE"));
        SimUnit a(dir, SimUnit::Kind::KIT, "1-7.1");
        SimUnit b(dir, SimUnit::Kind::KIT, "1-7.2");
        Recorder rec;
        Station station(prepare_station_job(job(8000)), recorded(), std::ref(rec));
        station.start();
        ASSERT_TRUE(rec.wait_for([](const auto& events) {
            return std::count_if(events.begin(), events.end(),
                                 [](const Event& e) { return e.kind == EventKind::RECORD; }) >= 2;
        }));
        station.stop();
        // Both units ended before the first record gave up: no write held a unit's events.
        const auto all = rec.all();
        const auto first_record = std::find_if(all.begin(), all.end(),
                                               [](const Event& e) { return e.kind == EventKind::RECORD; });
        // Counts the results that lie before the first RECORD event in the stream; both units must
        // be among them.
        EXPECT_EQ(std::count_if(all.begin(), first_record,
                                [](const Event& e) { return e.kind == EventKind::RESULT; }),
                  2);
        for (const auto& e : all)
            if (e.kind == EventKind::RECORD) EXPECT_FALSE(e.recorded);
        // A lost record is counted apart and takes nothing from the outcome: both units still
        // count as passed.
        EXPECT_EQ(station.summary().unrecorded, 2);
        EXPECT_EQ(station.summary().passed, 2);
        lock.exec("ROLLBACK");
        db.close();
    }
    // Qt wants no QSqlDatabase or QSqlQuery left on a connection when it is removed, which is why
    // both live in the block that has just closed.
    QSqlDatabase::removeDatabase("locker");
    history::HistoryStore::set_busy_timeout(10000);
    // Both runs wait in the outbox and go in with the next run that can write the history.
    std::ifstream outbox(history::unsaved_runs_path(history_file()).toStdString());
    // The outbox holds one run per line; blank lines are not counted.
    int lines = 0;
    for (std::string line; std::getline(outbox, line);) lines += !line.empty();
    EXPECT_EQ(lines, 2);
}

TEST_F(StationTest, OnlyZentrikBootloadersInTheJobsLocationsAreTaken) {
    // This unit does not answer, so it ends as skipped and not as failed: its port may belong to
    // some other device.
    SimUnit silent(dir, SimUnit::Kind::KIT, "1-8.1", {"--silent"});
    SimUnit outside(dir, SimUnit::Kind::KIT, "2-8.1");
    SimUnit inside(dir, SimUnit::Kind::KIT, "1-8.2");
    StationOptions o = recorded();
    // Takes the ports below 1-8, so 1-8.1 and 1-8.2 but not 2-8.1.
    o.locations = {"1-8"};
    // A single attempt is enough to settle that the silent unit will not answer.
    o.unit.capture_attempts = 1;
    Recorder rec;
    Station station(prepare_station_job(job(1000)), o, std::ref(rec));
    station.start();
    // Two results from three units: the one outside the locations must not even be announced.
    ASSERT_TRUE(rec.wait_for(results_at_least(2)));
    station.stop();
    const Event skipped = rec.results("1-8.1").at(0);
    EXPECT_EQ(skipped.result, Result::SKIPPED);
    EXPECT_EQ(skipped.error(), "no Zentrik bootloader");
    EXPECT_EQ(rec.results("1-8.2").at(0).result, Result::PASS);
    EXPECT_EQ(rec.count(EventKind::UNIT, "2-8.1"), 0);
    EXPECT_TRUE(received_files(outside).empty());
    EXPECT_EQ(station.summary().failed, 0);
    EXPECT_EQ(station.summary().skipped, 1);
    const auto kept = runs();  // a port that was no unit of ours has no run
    EXPECT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept.count("1-8.2"));
}

// --- the job file ---

TEST(JobFile, ParsesPathsDigestsAndOptionsOrSaysWhatIsWrong) {
    // Well-formed, but the digest of no file here. Parsing looks only at the text, so neither the
    // digest nor the paths need to match anything on disk.
    const std::string digest(64, 'a');
    // The error is a fragment that the exception's message must contain. Texts in which a bracket
    // is followed by a quote, as in a pattern ending in a group, need the raw string delimiter j,
    // or the literal would end there.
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
        {R"j({"name": "n", "boot": true, "expect": {"pattern": "v(?<version>[0-9.]+)", "within_s": 2.5}})j", ""},
        {R"({"name": "n", "expect": {"pattern": "ok", "within_s": 5}})", "set \"boot\" to true"},
        {R"({"name": "n", "boot": true, "expect": {"pattern": "(unclosed", "within_s": 5}})",
         "not a regular expression"},
        {R"({"name": "n", "boot": true, "expect": {"pattern": "", "within_s": 5}})", "pattern is empty"},
        {R"({"name": "n", "boot": true, "expect": {"pattern": 7, "within_s": 5}})", "\"pattern\" text"},
        {R"({"name": "n", "boot": true, "expect": {"within_s": 5}})", "\"pattern\" text"},
        {R"({"name": "n", "boot": true, "expect": {"pattern": "ok", "within_s": "5"}})", "\"within_s\""},
        {R"({"name": "n", "boot": true, "expect": {"pattern": "ok", "within_s": 0}})", "\"within_s\""},
        {R"({"name": "n", "boot": true, "expect": {"pattern": "ok", "within_s": -3}})", "\"within_s\""},
        {R"({"name": "n", "boot": true, "expect": {"pattern": "ok", "within_s": 0.0001}})", "\"within_s\""},
        {R"({"name": "n", "boot": true, "expect": {"pattern": "ok", "within_s": 1e9}})", "\"within_s\""},
        {R"({"name": "n", "boot": true, "expect": {"pattern": "ok"}})", "\"within_s\""},
        {R"({"name": "n", "boot": true, "expect": {"pattern": "ok", "within_s": 5, "lines": 3}})",
         "unknown member \"lines\""},
        {R"({"name": "n", "boot": true, "expect": "ok"})", "\"expect\" must be"},
    };
    // The baud cases go to the edges of JSON numbers: 1e400 fits no double and fails as JSON,
    // while 18446744073709551616, which is 2 to the 64th, still parses but is refused as a baud
    // rate.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        if (c.error.empty()) {
            EXPECT_NO_THROW(parse_job(c.json, "/base"));
        } else {
            try {
                parse_job(c.json, "/base");
                // ADD_FAILURE lets the loop go on, so one run shows every case that was wrongly
                // accepted. Only JobError is caught; any other exception fails the test.
                ADD_FAILURE() << "accepted";
            } catch (const JobError& e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            }
        }
    }
    // The second argument is the folder for relative paths: img/sys.bin becomes
    // /base/jobs/img/sys.bin, while an absolute path stays as it is. The job names no baud rate,
    // so the default of 115200 shows.
    const Job j = parse_job(
        R"({"name": "n", "system_image": "img/sys.bin", "user_app": {"path": "/abs/app.bin"}, "network_info": "latest-sdk2"})",
        "/base/jobs");
    EXPECT_EQ(j.system_image->path, "/base/jobs/img/sys.bin");
    EXPECT_EQ(j.user_app->path, "/abs/app.bin");
    EXPECT_EQ(j.network_info_source, NetworkInfoSource::LATEST_SDK2);
    EXPECT_EQ(j.baud, 115200u);
    // The check is kept as given and saved as it was read.
    const Job checked = parse_job(
        R"j({"name": "n", "boot": true, "expect": {"pattern": "app (?<version>\\S+)", "within_s": 2.5}})j",
        "/base");
    ASSERT_TRUE(checked.expect);
    EXPECT_EQ(checked.expect->pattern, "app (?<version>\\S+)");
    // Seconds in the file become whole milliseconds in the job: 2.5 gives 2500. The 0.0001 refused
    // above would be a tenth of a millisecond.
    EXPECT_EQ(checked.expect->within_ms, 2500);
    // Compares the whole job after writing and reading it, so a field that job_to_json() loses or
    // changes shows here.
    EXPECT_EQ(parse_job(job_to_json(checked), "/base"), checked);
}

TEST(JobFile, ALotIsReadWithItsTargetOrRefusedSayingWhy) {
    struct Case {
        std::string lot;
        std::string name;  // empty: refused
        // 0 stands for a lot without a target, which is why a written 0 is refused. The case
        // 4294967297 is 2 to the 32nd plus 1 and would turn into 1 if it were simply cut to 32
        // bits.
        unsigned target;
        std::string error;
    } cases[] = {
        {R"({"name": "L-7", "target": 500})", "L-7", 500, ""},
        {R"({"name": "L-7"})", "L-7", 0, ""},
        {R"(null)", "", 0, ""},
        {R"({"target": 5})", "", 0, "\"lot\" must be"},
        {R"({"name": ""})", "", 0, "\"lot\" must be"},
        {R"("L-7")", "", 0, "\"lot\" must be"},
        {R"({"name": "L\t7"})", "", 0, "control character"},
        {R"({"name": ")" + std::string(201, 'l') + R"("})", "", 0, "longer than 200 bytes"},
        {R"({"name": "L", "target": 0})", "", 0, "\"target\""},
        {R"({"name": "L", "target": -3})", "", 0, "\"target\""},
        {R"({"name": "L", "target": 2.5})", "", 0, "\"target\""},
        {R"({"name": "L", "target": 4294967297})", "", 0, "\"target\""},
        {R"({"name": "L", "size": 1})", "", 0, "unknown member \"size\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lot);
        // The lot's text goes in unquoted, so a case can be an object, a string or null.
        const std::string json = R"({"name": "n", "lot": )" + c.lot + "}";
        if (!c.error.empty()) {
            try {
                parse_job(json, "/base");
                ADD_FAILURE() << "accepted";
            } catch (const JobError& e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            }
            continue;
        }
        const Job j = parse_job(json, "/base");
        // Reached only by the null case: a valid job that has no lot.
        if (c.name.empty()) {
            EXPECT_FALSE(j.lot);
            continue;
        }
        ASSERT_TRUE(j.lot);
        EXPECT_EQ(j.lot->name, c.name);
        EXPECT_EQ(j.lot->target, c.target);
        // What is written opens as the same lot.
        EXPECT_EQ(parse_job(job_to_json(j), "/base").lot, j.lot);
    }
}

TEST(JobFile, SaveWritesDigestsAndAChangedFileIsRefused) {
    TempDir dir("tandrel-job");
    std::filesystem::create_directories(dir / "images");
    test::write_file(dir.file("images/sys.bin"), "system image v1");
    Job j;
    j.name = "line 3";
    j.system_image = JobImage{dir / "images/sys.bin", {}};
    j.purge_logs = true;
    // The job has no digest yet. Saving takes it from the image as it is now, which ties the saved
    // job to these contents.
    save_job(dir / "job.json", j);

    Job loaded = load_job(dir / "job.json");
    EXPECT_EQ(loaded.system_image->sha256, file_sha256(dir / "images/sys.bin"));
    EXPECT_NO_THROW(verify_job_files(loaded));
    EXPECT_TRUE(loaded.purge_logs);

    // As long as the first version, so only the digest can tell the two apart.
    test::write_file(dir.file("images/sys.bin"), "system image v2");
    try {
        verify_job_files(loaded);
        FAIL() << "a changed image was accepted";
    } catch (const JobError& e) {
        EXPECT_NE(std::string(e.what()).find("has changed since the job was saved"), std::string::npos);
    }
    std::filesystem::remove(dir / "images/sys.bin");
    // An image that is gone raises the same exception type as a changed one, so a caller handles
    // both in one place.
    EXPECT_THROW(verify_job_files(loaded), JobError);

    // A hand-written job with a relative path, no digest: taken from the job file's folder.
    test::write_file(dir.file("images/sys.bin"), "v3");
    test::write_file(dir.file("hand.json"), R"({"name": "h", "system_image": "images/sys.bin"})");
    Job hand = load_job(dir / "hand.json");
    EXPECT_EQ(hand.system_image->path, std::filesystem::path(dir.file("images/sys.bin")));
    // The file has changed again, but this job carries no digest, so there is nothing to hold the
    // contents against.
    EXPECT_NO_THROW(verify_job_files(hand));
}

TEST(Slots, TheSlotIsTheUsbLocationWithoutTheInterfaceAndLocationsTakeThePortsBelowThem) {
    EXPECT_EQ(slot_of("1-1.4:1.0"), "1-1.4");
    EXPECT_EQ(slot_of("1-1.4:1.3"), "1-1.4");
    EXPECT_EQ(slot_of("3-2"), "3-2");
    // The same ids in the same slot are two different devices: interface 3 is the BLE adapter and
    // interface 0 the module. The slot drops that part, so the kind has to be read from the full
    // location.
    EXPECT_EQ(engine::device_kind(device::PortInfo{"/dev/x", 0x2FE3, 0x7A3C, "1-1.4:1.3"}),
              &engine::BLE_ADAPTER);
    EXPECT_EQ(engine::device_kind(device::PortInfo{"/dev/x", 0x2FE3, 0x7A3C, "1-1.4:1.0"}),
              &engine::CORVANE_MODULE);
    EXPECT_EQ(engine::device_kind(device::PortInfo{"/dev/x", 0x0403, 0x6001, "1-1.4:1.0"}), &engine::KIT);
    // Ids that are not known give a null pointer, which a caller must check for.
    EXPECT_EQ(engine::device_kind(device::PortInfo{"/dev/x", 0x1234, 0x5678, "1-1.4:1.0"}), nullptr);
    // No locations means every slot is allowed. Otherwise a location takes itself and the ports
    // below it, matched by whole numbers: 1-1 takes 1-1.4.2 but not 1-10, although the text starts
    // the same. A bare 2 takes the whole bus, such as 2-1.
    const struct {
        const char* slot;
        std::vector<std::string> locations;
        bool allowed;
    } cases[] = {
        {"1-1.4", {}, true},          {"1-1.4", {"1-1"}, true},   {"1-1.4.2", {"1-1"}, true},
        {"1-10", {"1-1"}, false},     {"1-1.4", {"1-1.4"}, true}, {"1-1.40", {"1-1.4"}, false},
        {"2-1", {"1-1", "2"}, true},  {"3-1", {"1-1", "2"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(location_allowed(c.slot, c.locations), c.allowed) << c.slot;
    const Job j = parse_job(R"({"name": "n", "locations": ["1-1", "2-3.4"]})", "/base");
    EXPECT_EQ(j.locations, (std::vector<std::string>{"1-1", "2-3.4"}));
    // Locations are USB positions in a list; a device path or a single string is refused when the
    // job is parsed, before it could match nothing at a scan.
    EXPECT_THROW(parse_job(R"({"name": "n", "locations": ["/dev/ttyUSB0"]})", "/base"), JobError);
    EXPECT_THROW(parse_job(R"({"name": "n", "locations": "1-1"})", "/base"), JobError);
}

}  // namespace
}  // namespace tandrel::station
