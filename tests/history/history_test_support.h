/*
 * Builds fixed runs and checks a store's report against figures worked out for them.
 * report_fixture starts each run from sample_run and overwrites what its row states, and
 * report_cases pairs filters with the totals those rows give. expect_fixture_report needs a store
 * that already holds the fixture and nothing else, since one extra run would shift the counts. A
 * changed row has to be carried into both the cases and the expected lists.
 */
#pragma once
// Runs and folders the history tests share.
#include "history/history_store.h"
#include "history/run.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <tuple>
#include <utility>
#include <vector>

#include "tests/support/application.h"

namespace tandrel::history::testing {

// Qt SQL wants an application object; one per test process.
inline void ensure_application() {
    tandrel::test::application();
}

// The start is 08:00 UTC plus `minute`, so 90 gives 09:30. Only "fail" fills the step, error text
// and retries; a cancelled run leaves them empty or zero.
inline Run sample_run(const QString& module_id, int minute, const QString& result = "pass",
                      const QString& station = "bench-1") {
    Run run;
    run.module_id = module_id;
    run.registration_code = "RC-" + module_id;
    run.module_type = "Corvane";
    run.station = station;
    run.slot = "1-1.4";
    run.operator_login = "ana";
    run.tool = "tandrel";
    run.job = "line A";
    run.lot = "L-2026-50";
    run.started = QDateTime(QDate(2026, 12, 1), QTime(8, 0), Qt::UTC).addSecs(60 * minute);
    run.ended = run.started.addSecs(30);
    run.result = result;
    run.failed_step = result == "fail" ? "user application" : "";
    run.error_text = result == "fail" ? "no answer after 3 tries" : "";
    run.retries = result == "fail" ? 3 : 0;
    run.duration_ms = 30000;
    run.images = {{"system image", "/images/sys.bin", 4096, QString(64, 'a'), "file"},
                  {"network information", "/tmp/net.bin", 120, QString(64, 'b'),
                   "https://release.example/net"}};
    return run;
}

// A day and a bit of a two-station line whose figures are known (see report_cases): retests,
// a cancelled run, failures at three steps, units of two lots.
inline std::vector<Run> report_fixture() {
    // Rows are in time order within a unit but not across units: b's 09:05 retest precedes c's
    // 08:20 run.
    struct Row {
        const char* unit;
        int day, hour, minute;
        const char* result;
        const char* step;
        const char* station;
        const char* slot;
        const char* lot;
    } rows[] = {
        {"a", 1, 8, 0, "pass", "", "bench-1", "1-1.1", "L1"},
        {"b", 1, 8, 10, "fail", "user application", "bench-1", "1-1.2", "L1"},
        {"b", 1, 9, 5, "pass", "", "bench-2", "1-1.1", "L1"},
        {"c", 1, 8, 20, "fail", "boot", "bench-1", "1-1.2", "L1"},
        {"c", 1, 8, 30, "fail", "boot", "bench-1", "1-1.1", "L1"},
        {"d", 1, 8, 40, "cancelled", "programming", "bench-1", "1-1.1", "L1"},
        {"d", 1, 8, 45, "pass", "", "bench-1", "1-1.1", "L1"},
        {"e", 1, 9, 10, "pass", "", "bench-2", "1-1.1", "L2"},
        {"f", 1, 9, 20, "pass", "", "bench-2", "1-1.2", "L2"},
        {"f", 1, 9, 30, "fail", "purge", "bench-2", "1-1.2", "L2"},
        {"g", 2, 10, 0, "fail", "user application", "bench-2", "1-1.1", "L2"},
    };
    std::vector<Run> runs;
    for (const Row& row : rows) {
        // Minute 0 is a placeholder, as started is replaced next. ended must be set again after
        // it, or it would stay at 30 seconds past 08:00 on day 1.
        Run run = sample_run(row.unit, 0, row.result, row.station);
        run.started = QDateTime(QDate(2026, 12, row.day), QTime(row.hour, row.minute), Qt::UTC);
        run.ended = run.started.addSecs(30);
        run.failed_step = row.step;
        run.slot = row.slot;
        run.lot = row.lot;
        runs.push_back(run);
    }
    return runs;
}

// units counts distinct modules, first_pass and final_pass those whose earliest and latest counted
// run passed. Cancelled runs are left out: d, cancelled at 08:40 and passed at 08:45, is a first
// pass with one run.
struct ReportCase {
    const char* what;
    ReportFilter filter;
    qint64 units, first_pass, final_pass, runs;
};

inline std::vector<ReportCase> report_cases() {
    const auto at = [](int day, int hour) {
        return QDateTime(QDate(2026, 12, day), QTime(hour, 0), Qt::UTC);
    };
    // Filter values go by position: start, end, lot, station, with {} for no limit. The filter
    // applies before first and last runs are picked: from 09:00, b's 08:10 failure drops out and
    // its 09:05 pass becomes its first run, so b, e and f give 3 first passes.
    return {
        {"everything", {}, 7, 4, 4, 10},
        {"lot L1", {{}, {}, "L1", {}}, 4, 2, 3, 6},
        {"station bench-2: b's first run there passed", {{}, {}, {}, "bench-2"}, 4, 3, 2, 5},
        {"from 09:00 to the next day", {at(1, 9), at(2, 0), {}, {}}, 3, 3, 2, 4},
        {"lot and station", {{}, {}, "L2", "bench-1"}, 0, 0, 0, 0},
        {"after the last run", {at(3, 0), {}, {}, {}}, 0, 0, 0, 0},
        {"a lot nobody made", {{}, {}, "L9", {}}, 0, 0, 0, 0},
    };
}

// Runs every case against `store` (holding report_fixture()) and checks the whole report.
inline void expect_fixture_report(HistoryStore& store) {
    for (const ReportCase& c : report_cases()) {
        SCOPED_TRACE(c.what);
        const YieldBucket total = store.report(c.filter).total;
        EXPECT_EQ(total.units, c.units);
        EXPECT_EQ(total.first_pass, c.first_pass);
        EXPECT_EQ(total.final_pass, c.final_pass);
        EXPECT_EQ(total.runs, c.runs);
    }
    const Report all = store.report({});
    // Tuples let one comparison cover the fields, the number of buckets and their order.
    auto buckets = [](const std::vector<YieldBucket>& list) {
        std::vector<std::tuple<QString, qint64, qint64, qint64, qint64>> out;
        for (const YieldBucket& b : list)
            out.emplace_back(b.period, b.units, b.first_pass, b.final_pass, b.runs);
        return out;
    };
    using B = std::tuple<QString, qint64, qint64, qint64, qint64>;
    // A unit counts in the hour its first run started, retests included.
    EXPECT_EQ(buckets(all.hours), (std::vector<B>{{"2026-12-01T08", 4, 2, 3, 6},
                                                  {"2026-12-01T09", 2, 2, 1, 3},
                                                  {"2026-12-02T10", 1, 0, 0, 1}}));
    // Each day sums its hours: 4 + 2 units and 6 + 3 runs on the first.
    EXPECT_EQ(buckets(all.days),
              (std::vector<B>{{"2026-12-01", 6, 4, 4, 9}, {"2026-12-02", 1, 0, 0, 1}}));
    std::vector<std::pair<QString, qint64>> steps;
    for (const StepFailures& step : all.steps) steps.emplace_back(step.step, step.failures);
    // Most failures come first, and the tie at 2 is in alphabetical order. Failures count per run,
    // so c alone gives boot its 2.
    EXPECT_EQ(steps, (std::vector<std::pair<QString, qint64>>{
                         {"boot", 2}, {"user application", 2}, {"purge", 1}}));
    auto places = [](const std::vector<PlaceFailures>& list) {
        std::vector<std::tuple<QString, QString, qint64, qint64>> out;
        for (const PlaceFailures& p : list) out.emplace_back(p.station, p.slot, p.runs, p.failures);
        return out;
    };
    using P = std::tuple<QString, QString, qint64, qint64>;
    // Slot 1-1.1 of bench-1 has a's pass, c's second failure and d's pass: 3 runs, 1 failure.
    EXPECT_EQ(places(all.per_slot), (std::vector<P>{{"bench-1", "1-1.1", 3, 1},
                                                    {"bench-1", "1-1.2", 2, 2},
                                                    {"bench-2", "1-1.1", 3, 1},
                                                    {"bench-2", "1-1.2", 2, 1}}));
    // The slot is empty here, and the figures add up the station's slots: 3 + 2 runs and 1 + 2
    // failures for bench-1.
    EXPECT_EQ(places(all.per_station),
              (std::vector<P>{{"bench-1", "", 5, 3}, {"bench-2", "", 5, 2}}));
}

}  // namespace tandrel::history::testing
