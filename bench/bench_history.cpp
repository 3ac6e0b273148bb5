// The history store with 1 million runs (about 30 000 units, two images each):
// - inserts into SQLite, one transaction per run as the stations write them (goal >= 2000 runs/s),
//   and the bulk fill used to reach a million;
// - the History tab's first page (goal < 200 ms) and a module-ID filter (goal < 50 ms);
// - `tandrel-history list --module ID` as a whole process (goal < 100 ms).
// Usage: bench_history [FOLDER] [RUNS]; the file is kept in FOLDER for a second run.
#include "bench/median_ms.h"
#include "history/history_store.h"
#include "history/history_sync.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <fmt/format.h>

#include <algorithm>
#include <vector>

using namespace tandrel::history;

namespace {

constexpr int SINGLE_INSERTS = 3000;
constexpr int BULK_BATCH = 5000;
constexpr int REPEATS = 20;

// Run number i gets the same data on every call except its fresh UUID. The unit repeats every
// 30,011 runs, so a file of a million runs holds 33 or 34 per unit. Run 12345 has module ID
// "3a00003039" and registration code "RC003039". Start times grow by 20 s per number, so a higher
// number is a newer run.
Run make_run(int i) {
    Run run;
    run.run_uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    run.module_id = QString("%1").arg(0x3a00000000LL + i % 30011, 10, 16, QChar('0'));
    run.registration_code = "RC" + run.module_id.right(6);
    run.module_type = "Corvane";
    run.station = QString("station-%1").arg(i % 12);
    run.slot = QString("1-1.%1").arg(i % 8 + 1);
    run.operator_login = "ana";
    run.tool = "tandrel-station";
    run.job = "line A";
    run.started = QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC).addSecs(i * 20LL);
    run.ended = run.started.addSecs(25);
    // Runs 0, 17, 34 and so on fail, about 6 % of them; the error text below uses the same test,
    // so it is filled exactly for the failed runs.
    run.result = i % 17 == 0 ? "fail" : "pass";
    run.error_text = i % 17 == 0 ? "no answer after 3 tries" : "";
    run.duration_ms = 25000;
    run.images = {{"system image", "/images/sys-1.4.bin", 262144, QString(64, 'a'), "file"},
                  {"user application", "/images/app-2.0.bin", 131072, QString(64, 'b'), "file"}};
    return run;
}

// Fixes the repeat count, so the medians printed by main all come from the same number of repeats.
template <class F>
double median_ms(F&& work) {
    return tandrel::bench::median_ms(REPEATS, work);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir temporary;
    // Without a FOLDER argument the database lives in the temporary folder, which is deleted when
    // main returns.
    const QString folder = argc > 1 ? QString(argv[1]) : temporary.path();
    const int total = argc > 2 ? atoi(argv[2]) : 1000000;
    const QString path = folder + "/history.sqlite3";

    auto store = HistoryStore::open_local(path);
    // Numbering goes on from the rows already in a kept file, so new runs are later in time than
    // the old ones and the cycle of units continues.
    qint64 have = store->counts().runs;

    // One transaction per run, as each finished unit is written.
    {
        QElapsedTimer timer;
        timer.start();
        // The time includes building each run and its UUID, not just the write.
        for (int i = 0; i < SINGLE_INSERTS; ++i) store->record_run(make_run(int(have) + i), true);
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        fmt::print("insert, one run per transaction: {:.0f} runs/s (goal >= 2000)\n",
                   SINGLE_INSERTS / seconds);
        // These inserts happen on every start, so a kept file grows by 3,000 each time. With the
        // default total, an empty file gets 3,000 here and 997,000 from the fill below; the next
        // start finds 1,000,000, ends at 1,003,000 and skips the fill.
        have += SINGLE_INSERTS;
    }
    if (have < total) {
        QElapsedTimer timer;
        timer.start();
        const qint64 start = have;
        while (have < total) {
            std::vector<Run> batch;
            // The second condition cuts the last batch short so the fill stops exactly at the
            // total: 997,000 runs take 199 full batches and one of 2,000. The count in `have`
            // moves only after the batch is recorded.
            for (int i = 0; i < BULK_BATCH && have + i < total; ++i)
                batch.push_back(make_run(int(have) + i));
            store->record_runs(batch, false);
            have += qint64(batch.size());
        }
        fmt::print("fill to {} runs: {:.0f} runs/s in batches of {}\n", have,
                   double(have - start) / (double(timer.nsecsElapsed()) / 1e9), BULK_BATCH);
    }
    store.reset();

    // A fresh connection, as the window opening the tab.
    QElapsedTimer open_timer;
    // The old store was released just above, so this time covers opening the database as well as
    // reading the first page.
    open_timer.start();
    store = HistoryStore::open_local(path);
    std::vector<RunSummary> page = store->list_runs({}, 200);
    fmt::print("History tab: open + first page of {} (cold): {:.1f} ms (goal < 200)\n", page.size(),
               double(open_timer.nsecsElapsed()) / 1e6);
    fmt::print("History tab: first page of 200: {:.2f} ms median\n",
               median_ms([&] { page = store->list_runs({}, 200); }));
    // Rebuilding run 12345 gives a module ID known to exist in the file once it holds more than
    // 12,345 runs; only the UUID differs from the stored run.
    const QString unit = make_run(12345).module_id;
    RunFilter by_module;
    by_module.unit = unit;
    std::vector<RunSummary> runs;
    fmt::print("module-ID filter ({} runs of {}): {:.2f} ms median (goal < 50)\n",
               store->list_runs(by_module, 200).size(), unit.toStdString(),
               median_ms([&] { runs = store->list_runs(by_module, 200); }));
    // The same `unit` field takes a registration code here in place of a module ID.
    RunFilter by_code;
    by_code.unit = make_run(12345).registration_code;
    fmt::print("registration-code filter: {:.2f} ms median\n",
               median_ms([&] { runs = store->list_runs(by_code, 200); }));
    RunFilter failed;
    failed.result = "fail";
    fmt::print("result filter, first page: {:.2f} ms median\n",
               median_ms([&] { runs = store->list_runs(failed, 200); }));
    // The two conditions meet once in 204 runs (12 x 17), first at run 119, so a page of 200
    // matches is spread over about 40,800 runs.
    RunFilter rare_station;
    rare_station.station = "station-11";
    rare_station.result = "fail";
    fmt::print("station + result filter, first page: {:.2f} ms median\n",
               median_ms([&] { runs = store->list_runs(rare_station, 200); }));
    // Continues after the last row of the first page. That page cannot be empty, because the
    // single inserts alone leave 3,000 runs.
    PageCursor cursor = cursor_after(page.back());
    // The cursor is not advanced between repeats, so the same second page is read each time.
    const double next = median_ms([&] { runs = store->list_runs({}, 200, cursor); });
    fmt::print("next page: {:.2f} ms median\n", next);
    // The oldest runs: a cursor just above the oldest page.
    PageCursor deep{time_text(make_run(250).started), QString(36, 'f')};
    // The cursor pairs the start time of run 250 with 36 letters f, which no UUID text sorts
    // above, so run 250 itself falls below it. Runs 0 to 250 are 251 rows, enough for a full page
    // of 200.
    const double deepest = median_ms([&] { runs = store->list_runs({}, 200, deep); });
    fmt::print("deepest page ({} runs below the cursor of {} total): {:.2f} ms median, {:.1f}x the "
               "next page (goal about 1x)\n",
               runs.size(), have, deepest, deepest / std::max(next, 1e-3));
    QElapsedTimer all_timer;
    all_timer.start();
    qint64 listed = 0;
    // Starts from a default cursor, the first page, and moves it to the last row of each chunk.
    for (PageCursor at;;) {
        const auto chunk = store->list_runs({}, 1000, at);
        listed += qint64(chunk.size());
        // A short chunk marks the end. With exactly 1,000,000 runs the 1,001st query returns
        // nothing, and leaving here keeps `back()` from being called on an empty chunk.
        if (chunk.size() < 1000) break;
        at = cursor_after(chunk.back());
    }
    fmt::print("every run, page by page of 1000: {} runs in {:.1f} s\n", listed,
               double(all_timer.nsecsElapsed()) / 1e9);
    // Releases this process's store before the command-line tool opens the same file.
    store.reset();

    const double cli = median_ms([&] {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // An inherited database setting must not reach the tool, which is to be measured on the
        // file given by `--file`.
        env.remove("TANDREL_HISTORY_DATABASE");
        process.setProcessEnvironment(env);
        process.start(TANDREL_HISTORY_CLI, {"--file", path, "--local", "list", "--module", unit,
                                            "--limit", "0"});
        // No time limit: the measured time runs from process start to its end, however slow.
        process.waitForFinished(-1);
        if (process.exitCode() != 0) {
            fmt::print("tandrel-history failed: {}\n", process.readAllStandardError().toStdString());
            std::exit(1);
        }
    });
    fmt::print("tandrel-history list --module {} (whole process): {:.1f} ms median (goal < 100)\n",
               unit.toStdString(), cli);
    return 0;
}
