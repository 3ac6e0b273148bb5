// The report of tandrel-history over 1 million runs in SQLite (about 400 000 units over 30 days,
// a third of them retested, 12 stations of 8 slots, 10 lots): the whole history, one lot, one
// station and one day (goal <= 1 s each).
// Usage: bench_history_report [FOLDER] [RUNS]; the file is kept in FOLDER for a second run.
#include "bench/median_ms.h"
#include "history/history_store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QUuid>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

using namespace tandrel::history;

namespace {

constexpr int BATCH = 20000;
constexpr int REPEATS = 5;
constexpr qint64 SPAN_S = 30LL * 24 * 3600;

// Unit i/5*2 (and a retest for some): every fifth run is a unit's second or third try.
Run make_run(qint64 i, qint64 total) {
    Run run;
    run.run_uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const qint64 unit = i - i / 3;  // runs 3k and 3k+1 are a unit's first run and its retest
    run.module_id = QString("%1").arg(0x3a00000000LL + unit, 10, 16, QChar('0'));
    run.station = QString("station-%1").arg(unit % 12);
    run.slot = QString("1-1.%1").arg(unit % 8 + 1);
    run.operator_login = "ana";
    run.tool = "tandrel-station";
    run.job = "line A";
    run.lot = QString("lot-%1").arg(i * 10 / total);
    run.started = QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC).addSecs(i * SPAN_S / total);
    run.ended = run.started.addSecs(25);
    const bool retest = i % 3 == 1;
    const bool fails = retest ? i % 7 == 0 : i % 3 == 0 && i % 4 == 0;
    run.result = fails ? "fail" : "pass";
    static const char* const steps[] = {"user application", "boot", "system image", "purge"};
    if (fails) run.failed_step = steps[i % 4];
    run.duration_ms = 25000;
    return run;
}

template <class F>
double median_ms(F&& work) {
    return tandrel::bench::median_ms(REPEATS, work);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir temporary;
    const QString folder = argc > 1 ? QString(argv[1]) : temporary.path();
    const qint64 total = argc > 2 ? atoll(argv[2]) : 1000000;
    const QString path = folder + "/history-report.sqlite3";

    auto store = HistoryStore::open_local(path);
    qint64 have = store->counts().runs;
    if (have < total) {
        QElapsedTimer timer;
        timer.start();
        while (have < total) {
            std::vector<Run> batch;
            for (qint64 i = have; i < have + BATCH && i < total; ++i)
                batch.push_back(make_run(i, total));
            store->record_runs(batch, false);
            have += qint64(batch.size());
        }
        fmt::print("filled {} runs in {:.1f} s\n", have, double(timer.nsecsElapsed()) / 1e9);
    }
    store.reset();
    store = HistoryStore::open_local_for_reading(path);

    struct Case {
        const char* what;
        ReportFilter filter;
    } cases[] = {
        {"the whole history", {}},
        {"one lot", {{}, {}, "lot-3", {}}},
        {"one station", {{}, {}, {}, "station-5"}},
        {"one day",
         {QDateTime(QDate(2026, 1, 12), QTime(0, 0), Qt::UTC),
          QDateTime(QDate(2026, 1, 13), QTime(0, 0), Qt::UTC),
          {},
          {}}},
    };
    for (const Case& c : cases) {
        Report report;
        const double ms = median_ms([&] { report = store->report(c.filter); });
        fmt::print(
            "report, {}: {} units, {} runs, first-pass yield {:.1f} %, {} hours: {:.0f} ms "
            "median, {:.2f}x the goal of 1000 ms (goal <= 1)\n",
            c.what, report.total.units, report.total.runs,
            report.total.units
                ? 100.0 * double(report.total.first_pass) / double(report.total.units)
                : 0.0,
            report.hours.size(), ms, ms / 1000.0);
    }
    return 0;
}
