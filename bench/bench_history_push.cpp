// A line's stations pushing into one PostgreSQL 15 server at once: 64 stations x 2,000 runs, 5 %
// of the runs on units that several stations share (rework), every station pushing its whole
// queue concurrently. Prints the sustained runs/s; fails (status 1) when a push failed or a run
// is not on the server exactly once.
// Usage: bench_history_push [STATIONS] [RUNS_PER_STATION]
#include "history/history_store.h"
#include "history/history_sync.h"
#include "tests/history/pg_cluster.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>

#include <fmt/format.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>
#include <vector>

using namespace tandrel::history;

namespace {

// With the default 128,000 runs, about 6,400 fall on the 200 shared units, some 32 runs for each.
constexpr int SHARED_PERCENT = 5;
constexpr int SHARED_UNITS = 200;
constexpr int LOCAL_BATCH = 500;

// Draws from the caller's generator: one number decides whether the unit is shared, and a second,
// taken only then, picks which. Other units are named by station and run, as in "s3u17"; the
// letter u keeps station 1 run 11 ("s1u11") apart from station 11 run 1 ("s11u1").
Run make_run(int station, int i, std::mt19937& random) {
    Run run;
    run.run_uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const bool shared = int(random() % 100) < SHARED_PERCENT;
    run.module_id = shared ? QString("shared%1").arg(random() % SHARED_UNITS)
                           : QString("s%1u%2").arg(station).arg(i);
    run.registration_code = "RC-" + run.module_id;
    run.module_type = "Corvane";
    run.station = QString("station-%1").arg(station);
    run.slot = QString("1-1.%1").arg(i % 8 + 1);
    run.operator_login = "ana";
    run.tool = "tandrel-station";
    run.job = "line A";
    // Stations are offset by one second, so with more than 40 of them some start times coincide:
    // station 40's run 0 starts together with station 0's run 1.
    run.started = QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC).addSecs(i * 40LL + station);
    run.ended = run.started.addSecs(38);
    run.result = i % 17 == 0 ? "fail" : "pass";
    run.error_text = i % 17 == 0 ? "no answer after 3 tries" : "";
    run.duration_ms = 38000;
    run.images = {{"system image", "/images/sys-1.4.bin", 262144, QString(64, 'a'), "file"},
                  {"user application", "/images/app-2.0.bin", 131072, QString(64, 'b'), "file"}};
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // At least one station and one run, so an argument that is not a number, which atoi turns into
    // 0, still gives a valid bench.
    const int stations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 64;
    const int runs_each = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2000;
    QTemporaryDir dir;
    tandrel::history::testing::PgCluster cluster;
    { auto schema = HistoryStore::open_server(cluster.address()); }

    // 1. Every station's runs recorded locally, waiting for the server.
    std::vector<QString> paths;
    // One database file per station, so the local stores share nothing and the stations meet only
    // at the server.
    for (int s = 0; s < stations; ++s)
        paths.push_back(dir.filePath(QString("station%1/history.sqlite3").arg(s)));
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized; each thread touches only its own element,
    // so no lock is needed. The sets keep the UUIDs that step 3 looks for on the server.
    std::vector<std::set<QString>> recorded(static_cast<size_t>(stations));
    for (int s = 0; s < stations; ++s)
        threads.emplace_back([&, s] {
            // A fixed seed per station repeats the same mix of shared units on every start of the
            // bench, while the UUIDs are new.
            std::mt19937 random(unsigned(s) + 1);
            // Opened inside the thread that uses it, because a Qt SQL connection may only be used
            // from the thread that created it.
            auto local = HistoryStore::open_local(paths[size_t(s)]);
            std::vector<Run> batch;
            for (int i = 0; i < runs_each; ++i) {
                batch.push_back(make_run(s, i, random));
                recorded[size_t(s)].insert(batch.back().run_uuid);
                // Writes when the batch is full or the last run is reached, so a remainder is not
                // lost: 1,200 runs go out as 500, 500 and 200.
                if (int(batch.size()) == LOCAL_BATCH || i + 1 == runs_each) {
                    local->record_runs(batch, true);
                    batch.clear();
                }
            }
        });
    for (auto& thread : threads) thread.join();
    threads.clear();

    // 2. All stations push at once.
    std::atomic<int> failed{0};
    std::vector<std::string> errors(static_cast<size_t>(stations));
    QElapsedTimer clock;
    // The clock covers starting the threads, opening both stores and waiting for the slowest
    // station, so the printed rate is that of the whole line.
    clock.start();
    for (int s = 0; s < stations; ++s)
        threads.emplace_back([&, s] {
            // An exception leaving a std::thread would end the whole process, so it is kept as
            // this station's error text and counted, and the other stations go on.
            try {
                auto local = HistoryStore::open_local(paths[size_t(s)]);
                auto server = HistoryStore::open_server(cluster.address());
                const PushResult result = push_waiting(*local, *server);
                // A push that returns normally but leaves runs waiting or refused is turned into
                // an exception, so it counts as failed like any other.
                if (result.waiting != 0 || result.refused != 0)
                    throw std::runtime_error(
                        fmt::format("{} waiting, {} refused", result.waiting, result.refused));
            } catch (const std::exception& error) {
                ++failed;
                errors[size_t(s)] = error.what();
            }
        });
    for (auto& thread : threads) thread.join();
    const double seconds = double(clock.nsecsElapsed()) / 1e9;

    // 3. Every run on the server exactly once.
    const qint64 total = qint64(stations) * runs_each;
    // The -1 values can never equal the total, so a count query that fails makes the final check
    // fail too.
    qint64 rows = -1, distinct = -1, missing = 0;
    {
        auto server = HistoryStore::open_server(cluster.address());
        QSqlQuery query(server->database());
        if (query.exec("SELECT count(*), count(DISTINCT run_uuid) FROM runs") && query.next()) {
            rows = query.value(0).toLongLong();
            distinct = query.value(1).toLongLong();
        }
        std::set<QString> there;
        // If this query fails the set stays empty and every recorded run counts as missing.
        if (query.exec("SELECT run_uuid FROM runs"))
            while (query.next()) there.insert(query.value(0).toString());
        for (const auto& station : recorded)
            for (const QString& uuid : station) missing += there.count(uuid) ? 0 : 1;
    }
    for (int s = 0; s < stations; ++s)
        if (!errors[size_t(s)].empty()) fmt::print("station {}: {}\n", s, errors[size_t(s)]);
    fmt::print(
        "history push: {} stations x {} runs ({} % on {} shared units) into one server: "
        "{} runs in {:.1f} s = {:.0f} runs/s sustained; failed pushes {}; server rows {}, "
        "distinct {}, missing {}\n",
        stations, runs_each, SHARED_PERCENT, SHARED_UNITS, total, seconds, double(total) / seconds,
        failed.load(), rows, distinct, missing);
    // The row count alone is not enough: one run lost and another stored twice still give 128,000
    // rows, but only 127,999 distinct UUIDs and one missing.
    const bool ok = failed == 0 && rows == total && distinct == total && missing == 0;
    fmt::print("{}\n", ok ? "ok: no failed push, every run exactly once"
                          : "FAILED: pushes failed or runs are missing or repeated");
    return ok ? 0 : 1;
}
