/*
 * Exercises a run history kept in a local SQLite file, partly by calling the store and its helpers
 * in this process and partly by running the command-line program on the same file and checking its
 * exit status and output. Runs go in through the store or through record_locally, which returns an
 * empty string when there is nothing to report. If the file cannot take a run, the run is put in a
 * side file that a later successful call brings in. Several tests close the store by ending a
 * block before they reopen the file, damage it or compare its bytes, so those blocks matter.
 * Address parsing and text bounding are checked without a file.
 */
#include "history/database_address.h"
#include "history/history_error.h"
#include "history/history_store.h"
#include "history/history_sync.h"
#include "history/run_json.h"
#include "history/run_text.h"
#include "history/unit_folder.h"
#include "tests/history/history_test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTimeZone>
#include <QUuid>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <set>
#include <thread>

using namespace tandrel::history;
using namespace tandrel::history::testing;
namespace th = tandrel::history;
using ::testing::HasSubstr;

namespace {

// Gives each test its own temporary folder, removed with the fixture, so no test sees another's
// history file.
class HistoryLocal : public ::testing::Test {
  protected:
    void SetUp() override {
        ensure_application();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a
        // path built on a folder that could not be made.
        ASSERT_TRUE(dir.isValid());
        // The folders in this path do not exist yet. Opening the store has to create them; tests
        // that write the file by hand call mkpath first.
        path = dir.filePath("data/Zentrik/Tandrel/history.sqlite3");
    }
    QTemporaryDir dir;
    QString path;
};

// Reduces a listing to its UUIDs for comparison without regard to order. A set also swallows
// repeats, so a caller that must notice a run listed twice has to compare the sizes as well.
std::set<QString> uuids_of(const std::vector<RunSummary>& runs) {
    std::set<QString> set;
    for (const RunSummary& run : runs) set.insert(run.run_uuid);
    return set;
}

}  // namespace

TEST_F(HistoryLocal, KeepsEveryFieldOfARunAndFindsItByTheStartOfItsUuid) {
    auto store = HistoryStore::open_local(path);
    th::Run run = sample_run("3a00f2c41b", 0, "fail");
    // Purges are set here so that the run has a child record of each kind to read back, images and
    // purges. The other expected values below are those sample_run fills in.
    run.purges = {{"/logs/copy.bin", QString(64, 'c')}};
    const QString uuid = store->record_run(run);

    // Eight characters, the first group of a UUID, are enough to find the run. A start that
    // matches no run gives an empty result, as the check for ffffffff shows.
    const auto back = store->find_run(uuid.left(8));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->run_uuid, uuid);
    EXPECT_EQ(back->module_id, "3a00f2c41b");
    EXPECT_EQ(back->registration_code, "RC-3a00f2c41b");
    EXPECT_EQ(back->module_type, "Corvane");
    EXPECT_EQ(back->station, "bench-1");
    EXPECT_EQ(back->slot, "1-1.4");
    EXPECT_EQ(back->operator_login, "ana");
    EXPECT_EQ(back->job, "line A");
    EXPECT_EQ(back->lot, "L-2026-50");
    EXPECT_EQ(back->started, run.started);
    EXPECT_EQ(back->ended, run.ended);
    EXPECT_EQ(back->result, "fail");
    EXPECT_EQ(back->failed_step, "user application");
    EXPECT_EQ(back->error_text, "no answer after 3 tries");
    EXPECT_EQ(back->retries, 3);
    EXPECT_EQ(back->duration_ms, 30000);
    ASSERT_EQ(back->images.size(), 2u);
    EXPECT_EQ(back->images[1].source, "https://release.example/net");
    EXPECT_EQ(back->images[0].size, 4096);
    ASSERT_EQ(back->purges.size(), 1u);
    EXPECT_EQ(back->purges[0].copy_path, "/logs/copy.bin");
    EXPECT_FALSE(store->find_run("ffffffff"));

    // The same UUID again is the same run, not a second one.
    run.run_uuid = uuid;
    // Recording again with the known UUID must add neither a run nor a second entry to those
    // waiting, so a repeated call after a doubtful outcome does no harm.
    store->record_run(run);
    EXPECT_EQ(store->counts().runs, 1);
    EXPECT_EQ(store->waiting_count(), 1);
}

TEST_F(HistoryLocal, ListsNewestFirstThroughFiltersAndPagesWithoutGapsOrRepeats) {
    auto store = HistoryStore::open_local(path);
    std::vector<th::Run> runs;
    // The remainders spread the properties so that filters overlap: of 60 runs, 20 belong to
    // aaaa000001, 15 fail (every fourth) and 30 are on bench-2 (even i). Module and station
    // together leave the multiples of 6, which is 10 runs.
    for (int i = 0; i < 60; ++i) {
        th::Run run = sample_run(i % 3 == 0 ? "aaaa000001" : "bbbb00000" + QString::number(i % 3), i,
                             i % 4 == 0 ? "fail" : "pass", i % 2 ? "bench-1" : "bench-2");
        // The UUIDs are given here, before recording, because the expected set is later built from
        // this vector and not from what the store returns.
        run.run_uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        runs.push_back(run);
    }
    // Two runs in the same millisecond still page apart (the UUID breaks the tie).
    runs[5].started = runs[6].started;
    store->record_runs(runs, true);

    // Pairs a filter with a plain predicate that says the same in C++. The predicate picks the
    // expected runs from the vector, so the store's query is checked against an independent
    // answer.
    struct Case {
        const char* name;
        RunFilter filter;
        std::function<bool(const th::Run&)> keep;
    };
    // The range is half open: a run that starts exactly at from is in, one that starts exactly at
    // to is out. Adjacent ranges therefore share no run.
    const QDateTime from = runs[10].started, to = runs[40].started;
    // The filters are filled by position: unit, from, to, result, station. The lot comes sixth and
    // stays empty here. The unit matches either a module ID or a registration code, and a module
    // ID matches whatever its case.
    const std::vector<Case> cases = {
        {"all", {}, [](const th::Run&) { return true; }},
        {"module ID", {"aaaa000001", {}, {}, {}, {}},
         [](const th::Run& r) { return r.module_id == "aaaa000001"; }},
        {"registration code", {"RC-bbbb000002", {}, {}, {}, {}},
         [](const th::Run& r) { return r.module_id == "bbbb000002"; }},
        {"module ID in capitals", {"AAAA000001", {}, {}, {}, {}},
         [](const th::Run& r) { return r.module_id == "aaaa000001"; }},
        {"unknown unit", {"nobody", {}, {}, {}, {}}, [](const th::Run&) { return false; }},
        {"date range", {{}, from, to, {}, {}},
         [&](const th::Run& r) { return r.started >= from && r.started < to; }},
        {"result", {{}, {}, {}, "fail", {}}, [](const th::Run& r) { return r.result == "fail"; }},
        {"station and unit", {"aaaa000001", {}, {}, {}, "bench-2"},
         [](const th::Run& r) { return r.module_id == "aaaa000001" && r.station == "bench-2"; }},
    };
    // Each filter is read to the end in pages of 7, a size that divides none of the larger results
    // evenly. All 60 runs take nine pages, eight full ones and a last one of 4.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<th::Run> expected;
        for (const th::Run& run : runs)
            if (c.keep(run)) expected.push_back(run);
        std::vector<RunSummary> listed;
        PageCursor cursor;
        // A page with fewer than 7 runs is the last. Leaving the loop there also keeps page.back()
        // from being called on an empty page, which is what the unknown unit gives at once.
        for (;;) {
            const auto page = store->list_runs(c.filter, 7, cursor);
            listed.insert(listed.end(), page.begin(), page.end());
            if (page.size() < 7) break;
            // The next page starts after the last run of this one, not at a row number. The cursor
            // has to tell apart the two runs that share a start time, or one of them would be
            // dropped or repeated at a page border.
            cursor = cursor_after(page.back());
        }
        // Equal sizes here and equal UUID sets below together rule out both gaps and repeats;
        // either check alone would miss a repeat that hides a gap. The order check allows equal
        // start times because two runs share one.
        ASSERT_EQ(listed.size(), expected.size());
        for (size_t i = 1; i < listed.size(); ++i)
            EXPECT_GE(listed[i - 1].started, listed[i].started);
        std::set<QString> want;
        for (const th::Run& run : expected) want.insert(run.run_uuid);
        EXPECT_EQ(uuids_of(listed), want);
    }
}

TEST_F(HistoryLocal, TheFileIsOwnerOnlyAndWritesAheadOfItsLog) {
    auto store = HistoryStore::open_local(path);
    store->record_run(sample_run("3a00f2c41b", 0));
    // The mask 0x0FFF drops Qt's separate owner bits, and the rest removes read and write for the
    // user. What is left is execute for the user and every right of group and others, all of which
    // must be zero.
    EXPECT_EQ(QFileInfo(path).permissions() & 0x0FFF & ~(QFile::ReadOwner | QFile::WriteOwner |
                                                         QFile::ReadUser | QFile::WriteUser),
              0);
    QSqlQuery query(store->database());
    ASSERT_TRUE(query.exec("PRAGMA journal_mode") && query.next());
    EXPECT_EQ(query.value(0).toString(), "wal");
}

TEST_F(HistoryLocal, MigratesFromEveryEarlierSchemaKeepingTheRuns) {
    // Starts at 0 and stops one short of the current schema, so a new schema version is covered as
    // soon as the constant is raised. Each version gets its own file.
    for (int version = 0; version < SCHEMA_VERSION; ++version) {
        SCOPED_TRACE(version);
        const QString file = dir.filePath(QString("v%1.sqlite3").arg(version));
        QString uuid;
        {
            // The old store lives in this block only, so its connection is closed before the same
            // file is opened again and migrated.
            auto old = HistoryStore::open_local_at_version(file, version);
            EXPECT_EQ(old->schema_version(), version);
            // Nothing is inserted at version 0. The uuid then stays empty, and the checks below
            // expect one run in the end instead of two.
            if (version >= 1) {
                QSqlQuery query(old->database());
                ASSERT_TRUE(query.exec("INSERT INTO units (module_id) VALUES ('3a00f2c41b')"));
                // Plain SQL is used because the current code writes the current schema. No columns
                // are named, so SQLite wants exactly one value for each: 14 here. A schema step
                // that adds a column to runs would make this statement fail for the versions after
                // it.
                ASSERT_TRUE(query.exec(
                    "INSERT INTO runs VALUES ('0-old', '3a00f2c41b', 'b', 0, '', 'tandrel', '', "
                    "'2026-01-01T00:00:00.000Z', '2026-01-01T00:00:01.000Z', 'pass', '', '', 0, "
                    "1000)"));
                uuid = "0-old";
            }
        }
        if (version == LOTS_SCHEMA_VERSION - 1) {
            // The file of the last program before lots: read as it is, its runs without a lot.
            auto reader = HistoryStore::open_local_for_reading(file);
            EXPECT_EQ(uuids_of(reader->list_runs({}, 10)), std::set<QString>{uuid});
            // Asking for a lot in a file whose schema knows none must give an empty list, not an
            // SQL error. The reader has to cope with this because it does not migrate the file.
            EXPECT_TRUE(reader->list_runs(RunFilter{{}, {}, {}, {}, {}, "L-2026-50"}, 10).empty());
            EXPECT_EQ(reader->report({}).total.units, 1);
        }
        // Opening for normal use is what migrates. The version is checked first, then the old run,
        // then a new run that uses the later fields.
        auto store = HistoryStore::open_local(file);
        EXPECT_EQ(store->schema_version(), SCHEMA_VERSION);
        if (!uuid.isEmpty()) {
            const auto old = store->find_run(uuid);
            ASSERT_TRUE(old);
            // A run from before firmware checks and lots reads as one without them.
            EXPECT_EQ(old->result, "pass");
            EXPECT_EQ(old->check_line, "");
            EXPECT_EQ(old->app_version, "");
            EXPECT_EQ(old->lot, "");
        }
        th::Run checked = sample_run("3a00f2c41b", 1);
        checked.run_uuid = QString("c0ffee00-0000-4000-8000-00000000000%1").arg(version);
        checked.check_line = "Zentrik app v2.4.1 up";
        checked.app_version = "2.4.1";
        store->record_run(checked);
        // From version 1 on there are the old run and the new one; from version 0 just the new
        // one.
        EXPECT_EQ(store->counts().runs, uuid.isEmpty() ? 1 : 2);
        const auto back = store->find_run(checked.run_uuid);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->check_line, "Zentrik app v2.4.1 up");
        EXPECT_EQ(back->app_version, "2.4.1");
        EXPECT_EQ(back->lot, "L-2026-50");
        RunFilter lot;
        lot.lot = "L-2026-50";
        // The lot filter must leave out the migrated run, whose lot is empty, and find the new
        // one.
        EXPECT_EQ(uuids_of(store->list_runs(lot, 10)), std::set<QString>{checked.run_uuid});
        // The outbox's line form keeps them too.
        const QString lines = dir.filePath(QString("v%1.jsonl").arg(version));
        // A field added to the database also has to be written and read by the line form, or it
        // would be lost for runs that pass through a file of lines.
        append_run_line(lines, *back);
        const ParsedLines parsed = read_run_lines(lines);
        ASSERT_EQ(parsed.runs.size(), 1u);
        EXPECT_EQ(parsed.runs[0].check_line, back->check_line);
        EXPECT_EQ(parsed.runs[0].app_version, back->app_version);
        EXPECT_EQ(parsed.runs[0].lot, back->lot);
    }
}

TEST_F(HistoryLocal, TheReportMatchesAFixtureWithKnownFigures) {
    {
        // This store is closed at the end of the block, so the second check opens the file afresh
        // through the read-only way in and must reach the same figures.
        auto store = HistoryStore::open_local(path);
        store->record_runs(report_fixture(), false);
        expect_fixture_report(*store);
    }
    // The command's reader too: another program may be writing the file.
    expect_fixture_report(*HistoryStore::open_local_for_reading(path));
}

TEST_F(HistoryLocal, TheReportAndListByLotFromTheCommand) {
    // The store is a temporary and is gone at the end of this statement, so the file is closed
    // before the first command starts.
    HistoryStore::open_local(path)->record_runs(report_fixture(), false);
    // Runs the command on this test's file and checks its exit status. Standard error is appended
    // to standard output, so the JSON parsing below also fails if a successful command prints a
    // warning.
    auto run = [&](const QStringList& args, int expected_status) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The variable and the settings folder could name a history server on the machine that
        // runs the tests. Both are taken out of play so that the result depends on the file alone.
        env.remove("TANDREL_HISTORY_DATABASE");
        env.insert("XDG_CONFIG_HOME", dir.filePath("cfg"));
        process.setProcessEnvironment(env);
        process.start(TANDREL_HISTORY_CLI, QStringList{"--file", path} + args);
        EXPECT_TRUE(process.waitForFinished(60000));
        EXPECT_EQ(process.exitCode(), expected_status) << args.join(' ').toStdString();
        return (process.readAllStandardOutput() + process.readAllStandardError()).toStdString();
    };
    const auto json = nlohmann::json::parse(run({"report", "--json"}, 0));
    EXPECT_EQ(json["total"]["units"], 7);
    // Yields are counted per unit, not per run: 4 of 7 units passed at their first run. The text
    // report shows the same figure rounded, 57.1 %.
    EXPECT_DOUBLE_EQ(json["total"]["first_pass_yield"].get<double>(), 4.0 / 7.0);
    EXPECT_EQ(json["hours"][0]["period"], "2026-12-01T08");
    EXPECT_EQ(json["hours"][0]["final_pass"], 3);
    EXPECT_EQ(json["failures_by_step"][0]["step"], "boot");
    EXPECT_EQ(json["slots"][1]["failures"], 2);
    // A date without a time and a full UTC time are both accepted as limits. The upper one cuts
    // off a later pass, so the lot shows 5 runs for its 4 units.
    const auto lot = nlohmann::json::parse(run({"report", "--json", "--lot", "L1", "--since",
                                                "2026-12-01", "--until", "2026-12-01T09:00:00Z"},
                                               0));
    EXPECT_EQ(lot["lot"], "L1");
    EXPECT_EQ(lot["total"]["units"], 4);
    EXPECT_EQ(lot["total"]["runs"], 5);  // b's pass came after 09:00
    // Where the filter leaves no units there is nothing to divide by, and the yield must be null.
    // A 0 would read as if every unit had failed.
    EXPECT_TRUE(nlohmann::json::parse(
                    run({"report", "--json", "--station", "none"}, 0))["total"]["first_pass_yield"]
                    .is_null());

    const std::string csv = run({"report", "--csv", "--station", "bench-2"}, 0);
    EXPECT_THAT(csv, HasSubstr("figure,period,station,slot,step,units,first_pass,final_pass,"
                               "first_pass_yield,final_yield,runs,failures\n"));
    // Twelve columns, with those that do not apply left empty. The total row has 4 units, 3 first
    // passes and 2 final passes, hence 3/4 = 0.7500 and 2/4 = 0.5000, then 5 runs and no failures
    // figure. The final yield can be below the first-pass yield.
    EXPECT_THAT(csv, HasSubstr("\ntotal,,,,,4,3,2,0.7500,0.5000,5,\n"));
    // A slot row fills only station, slot, runs and failures: 2 runs with 1 failure. The six empty
    // cells between run from step to final_yield.
    EXPECT_THAT(csv, HasSubstr("\nslot,,bench-2,1-1.2,,,,,,,2,1\n"));
    const std::string text = run({"report"}, 0);
    EXPECT_THAT(text, HasSubstr("First-pass yield: 57.1 %"));
    EXPECT_THAT(text, HasSubstr("2026-12-02T10"));

    // The lot filter of the listing takes every run of the lot, cancelled ones too.
    const std::string listed = run({"list", "--lot", "L2", "--csv"}, 0);
    // One header line and four runs. Counting line breaks works as long as no cell of these runs
    // holds one.
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 1 + 4);
    EXPECT_THAT(listed, HasSubstr(",L2\n"));
    EXPECT_THAT(listed, ::testing::Not(HasSubstr(",L1\n")));

    // Wrong arguments, each with a piece of the message it must produce: a word for a date, a
    // month 13, an end before the start, two output forms at once, and an option without its
    // value. All must end with status 2.
    struct Bad {
        QStringList args;
        const char* says;
    } bad[] = {
        {{"report", "--since", "monday"}, "--since: \"monday\" is not a date"},
        {{"report", "--until", "2026-13-01"}, "--until: \"2026-13-01\" is not a date"},
        {{"report", "--since", "2026-12-02", "--until", "2026-12-01"}, "is not after --since"},
        {{"report", "--json", "--csv"}, "excludes"},
        {{"report", "--lot"}, "--lot"},
    };
    for (const Bad& b : bad) EXPECT_THAT(run(b.args, 2), HasSubstr(b.says));
}

TEST_F(HistoryLocal, ANewerSchemaIsRefusedAndLeftUnchanged) {
    {
        auto store = HistoryStore::open_local(path);
        // Raises the recorded schema version far beyond the current one, as a later program would
        // leave it. The block then closes the store, so the row is in the main file before its
        // bytes are read.
        QSqlQuery(store->database()).exec("INSERT INTO schema_info (version) VALUES (99)");
    }
    // Taken after the store is closed. SQLite then moves what is in the write-ahead log into the
    // main file, so these bytes are the complete state to compare with.
    const QByteArray before = [&] {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();
    try {
        // Opening has to throw before it migrates or writes anything. If it returned, FAIL would
        // end the test.
        HistoryStore::open_local(path);
        FAIL() << "opened";
    } catch (const HistoryError& error) {
        EXPECT_THAT(error.what(), HasSubstr("schema version 99, newer than this program knows"));
        EXPECT_THAT(error.what(), HasSubstr("update Tandrel"));
    }
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    // Byte equality is stricter than comparing tables: it also catches a changed header or journal
    // mode.
    EXPECT_EQ(f.readAll(), before);
}

TEST_F(HistoryLocal, ADamagedFileKeepsTheRunBesideItUntilTheFileWorksAgain) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    {
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        // 8192 bytes of x carry no SQLite header, so the file cannot be read as a database at all.
        f.write(QByteArray(8192, 'x'));
    }
    th::Run run = sample_run("3a00f2c41b", 0);
    // The message has to tell the user three things: which file failed, that it is damaged, and
    // where the run is kept instead.
    const QString message = record_locally(path, run, false);
    EXPECT_THAT(message.toStdString(), HasSubstr(path.toStdString()));
    EXPECT_THAT(message.toStdString(), HasSubstr("damaged"));
    EXPECT_THAT(message.toStdString(), HasSubstr(unsaved_runs_path(path).toStdString()));
    ASSERT_TRUE(QFile::exists(unsaved_runs_path(path)));

    // The user moves the damaged file aside; the next run brings the kept one in.
    QFile::rename(path, path + ".damaged");
    th::Run next = sample_run("3a00f2c41b", 1);
    // With the damaged file out of the way a new one is created at the same path. The kept run
    // goes in together with this one, and the side file is gone afterwards. An empty string means
    // there is nothing left to tell.
    EXPECT_EQ(record_locally(path, next, false), QString());
    auto store = HistoryStore::open_local(path);
    EXPECT_TRUE(store->find_run(run.run_uuid));
    EXPECT_TRUE(store->find_run(next.run_uuid));
    EXPECT_FALSE(QFile::exists(unsaved_runs_path(path)));
}

TEST_F(HistoryLocal, ALockedFileKeepsTheRunBesideIt) {
    // Shortens the wait for the lock so that the test need not sit through the usual time. The
    // setting belongs to the class and outlives every store, which is why it is put back at the
    // end.
    HistoryStore::set_busy_timeout(200);
    auto holder = HistoryStore::open_local(path);
    QSqlQuery lock(holder->database());
    // An open write transaction on a second connection is enough to keep record_locally from
    // writing until the COMMIT below.
    ASSERT_TRUE(lock.exec("BEGIN EXCLUSIVE"));
    th::Run run = sample_run("3a00f2c41b", 0);
    const QString message = record_locally(path, run, true);
    EXPECT_THAT(message.toStdString(), HasSubstr("locked"));
    EXPECT_THAT(message.toStdString(), HasSubstr("kept in"));
    ASSERT_TRUE(lock.exec("COMMIT"));
    th::Run next = sample_run("3a00f2c41b", 1);
    EXPECT_EQ(record_locally(path, next, true), QString());
    // Both runs are in the file, and since both calls asked for queueing, both are waiting. The
    // kept run must not lose that on its way through the side file.
    EXPECT_EQ(holder->counts().runs, 2);
    EXPECT_EQ(holder->waiting_count(), 2);
    HistoryStore::set_busy_timeout(10000);
}

TEST_F(HistoryLocal, EightWritersAtOnceLoseAndRepeatNothing) {
    HistoryStore::open_local(path);  // created once, as the window does at start
    constexpr int WRITERS = 8, RUNS = 40;
    std::vector<std::thread> threads;
    // One entry per thread, sized beforehand, so no two threads write the same string and the
    // vector does not move while they run.
    std::vector<QString> errors(WRITERS);
    // The writer's number is captured by value because the loop goes on changing it while earlier
    // threads run. Each thread passes the path to record_locally and shares no store, as a Qt
    // database connection may be used only in the thread that created it.
    for (int w = 0; w < WRITERS; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < RUNS; ++i) {
                th::Run run = sample_run(QString("slot%1unit%2").arg(w).arg(i), i);
                run.slot = QString("2-1.%1").arg(w + 1);
                const QString message = record_locally(path, run, true);
                // A later message replaces an earlier one; one is enough to fail the check after
                // the join. A run diverted to the side file also shows up here, because that gives
                // a message.
                if (!message.isEmpty()) errors[w] = message;
            }
        });
    for (auto& thread : threads) thread.join();
    for (const QString& error : errors) EXPECT_EQ(error, QString());
    auto store = HistoryStore::open_local(path);
    // The limit lies well above the 8 * 40 = 320 runs expected, so it cannot hide a surplus.
    const auto listed = store->list_runs({}, 10000);
    EXPECT_EQ(listed.size(), size_t(WRITERS * RUNS));
    // As many distinct UUIDs as rows means that no run was stored twice.
    EXPECT_EQ(uuids_of(listed).size(), size_t(WRITERS * RUNS));
    EXPECT_EQ(store->waiting_count(), WRITERS * RUNS);
}

TEST_F(HistoryLocal, ImportsOldPerUnitRecordsOnceWithTheirMeaning) {
    const QString file = dir.filePath("unit-3a00f2c41b.jsonl");
    {
        QFile f(file);
        f.open(QIODevice::WriteOnly);
        // Five lines in the old per-unit form: a pass, a failure, text that is not JSON, an object
        // without a start time, and a line with slot and host. The bad ones stand between good
        // ones to show that reading goes on after them.
        f.write(R"({"module_id":"3a00f2c41b","registration_code":"RC1","started":"2026-11-02T10:00:00.000Z","images":[{"kind":"system image","path":"/s.bin","size":10,"sha256":"ab"},{"kind":"network information","path":"/n.bin","size":5,"sha256":"cd"}],"network_info_source":"https://rel.example/n","duration_s":12.5,"retries":1,"result":"programmed"}
{"module_id":"3a00f2c41b","registration_code":"RC1","started":"2026-11-03T10:00:00.000Z","images":[],"network_info_source":"","duration_s":3,"retries":0,"result":"failed: no answer"}
not json
{"module_id":"3a00f2c41b"}
{"module_id":"3a00f2c41b","registration_code":"RC1","started":"2026-11-04T10:00:00.000Z","images":[],"network_info_source":"","duration_s":2,"retries":0,"result":"cancelled","slot":"1-1.4","host":"line-7"}
)");
    }
    const ParsedLines parsed = read_run_lines(file);
    ASSERT_EQ(parsed.runs.size(), 3u);
    ASSERT_EQ(parsed.errors.size(), 2u);
    // Line numbers count from 1, and a skipped line still counts. The missing field is named in
    // its error.
    EXPECT_THAT(parsed.errors[0].toStdString(), HasSubstr(":3: skipped"));
    EXPECT_THAT(parsed.errors[1].toStdString(), HasSubstr("\"started\""));

    auto store = HistoryStore::open_local(path);
    EXPECT_EQ(store->record_runs(parsed.runs, false), 3);
    // The old lines carry no UUID, yet reading the file again must add nothing. The reader
    // therefore has to give the same line the same identity each time; a fresh random UUID would
    // double the history at every import.
    EXPECT_EQ(store->record_runs(read_run_lines(file).runs, false), 0);
    // Newest first, so index 0 is the cancelled run of 4 November, 1 the failed one of 3 November
    // and 2 the pass of 2 November.
    const auto runs = store->list_runs({}, 10);
    ASSERT_EQ(runs.size(), 3u);
    // A station's line keeps its slot and host.
    EXPECT_EQ(runs[0].result, "cancelled");
    EXPECT_EQ(runs[0].station, "line-7");
    EXPECT_EQ(runs[0].slot, "1-1.4");
    EXPECT_EQ(runs[0].tool, "tandrel-station");
    // The old result held outcome and reason in one text. "failed: no answer" is split into the
    // result fail and the error text after the colon, while "programmed" becomes pass.
    EXPECT_EQ(runs[1].result, "fail");
    EXPECT_EQ(runs[1].error_text, "no answer");
    EXPECT_EQ(runs[1].slot, "");
    EXPECT_EQ(runs[2].result, "pass");
    const auto first = store->find_run(runs[2].run_uuid);
    // Seconds with a fraction become whole milliseconds: 12.5 s is 12500 ms.
    EXPECT_EQ(first->duration_ms, 12500);
    EXPECT_EQ(first->retries, 1);
    ASSERT_EQ(first->images.size(), 2u);
    // The old record kept one source for the whole run. It goes to the network information image,
    // the second one here.
    EXPECT_EQ(first->images[1].source, "https://rel.example/n");
    // Old records have no end time, so it is worked out as start plus duration.
    EXPECT_EQ(first->ended, first->started.addMSecs(12500));
}

TEST(HistoryAddress, ReadsAddressesAsLibpqDoes) {
    struct Case {
        const char* text;
        const char* host;
        int port;
        const char* user;
        const char* database;
        const char* password;
    };
    // The cases cover the default port 5432, a socket folder given as a parameter or
    // percent-encoded as the host, an IPv6 address that loses its brackets, percent-decoding in
    // user, password and database, and parameters that win over the main part: port=7000 and
    // dbname=other.
    const Case cases[] = {
        {"postgresql://line@db.example:6543/history", "db.example", 6543, "line", "history", ""},
        {"postgres://db.example/history", "db.example", 5432, "", "history", ""},
        {"postgresql://line@/history?host=/run/pg", "/run/pg", 5432, "line", "history", ""},
        {"postgresql://line@%2Frun%2Fpg/history", "/run/pg", 5432, "line", "history", ""},
        {"postgresql://li%40ne:p%3Ass@[::1]:5433/h%20x", "::1", 5433, "li@ne", "h x", "p:ss"},
        {"postgresql://line@db?port=7000&dbname=other&sslmode=require", "db", 7000, "line", "other",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const ServerAddress a = parse_server_address(c.text, "test");
        EXPECT_EQ(a.host, c.host);
        EXPECT_EQ(a.port, c.port);
        EXPECT_EQ(a.user, c.user);
        EXPECT_EQ(a.database, c.database);
        EXPECT_EQ(a.password, c.password);
        // The text kept for display must hold the password neither decoded nor as it was typed.
        EXPECT_FALSE(a.text.contains("p:ss") || a.text.contains("p%3Ass"));
    }
    // Refused are another scheme, a port above 65535, a list of hosts, an unknown parameter and a
    // parameter without a value. The list of hosts is stricter than libpq, which accepts one.
    for (const char* bad : {"mysql://x/y", "postgresql://h:99999/d", "postgresql://a,b/d",
                            "postgresql://h/d?colour=red", "postgresql://h/d?port"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parse_server_address(bad, "test"), HistoryError);
    }
}

TEST_F(HistoryLocal, APasswordInTheSettingsFileIsRefused) {
    // configured_server runs in this process, so the process's own environment is pointed at the
    // temporary folder; setting it for a child would have no effect here.
    qputenv("HOME", dir.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", dir.filePath("config").toLocal8Bit());
    // The variable takes precedence over the settings file, as the end of this test shows, so it
    // must be unset for the file to be looked at.
    qunsetenv("TANDREL_HISTORY_DATABASE");
    QDir().mkpath(dir.filePath("config/Zentrik"));
    {
        QFile f(dir.filePath("config/Zentrik/Tandrel.conf"));
        f.open(QIODevice::WriteOnly);
        f.write("[history]\ndatabase=postgresql://line:secret@db/history\n");
    }
    try {
        configured_server();
        FAIL() << "accepted";
    } catch (const HistoryError& error) {
        EXPECT_THAT(error.what(), HasSubstr("carries a password"));
        EXPECT_THAT(error.what(), HasSubstr("~/.pgpass"));
        // The refusal may end up in a log or on a screen, so it must not repeat the password it
        // complains about.
        EXPECT_THAT(error.what(), ::testing::Not(HasSubstr("secret")));
    }
    qputenv("TANDREL_HISTORY_DATABASE", "postgresql://line@db2/h");
    // The settings file still holds the refused address, yet no error comes: once the variable is
    // set, the file's value is not held against it.
    EXPECT_EQ(configured_server()->host, "db2");
    qunsetenv("TANDREL_HISTORY_DATABASE");
}

TEST_F(HistoryLocal, TheCommandListsShowsImportsAndSaysWhatWentWrong) {
    const QString records = dir.filePath("unit-3a00f2c41b.jsonl");
    {
        QFile f(records);
        f.open(QIODevice::WriteOnly);
        f.write(R"({"module_id":"3a00f2c41b","registration_code":"RC1","started":"2026-11-02T10:00:00.000Z","images":[],"network_info_source":"","duration_s":1,"retries":0,"result":"programmed"}
)");
    }
    // Runs the command on this test's file, apart from the machine's own server settings. It
    // returns a QString because the CSV is taken apart with section further down.
    auto run = [&](const QStringList& args, int expected_status) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("TANDREL_HISTORY_DATABASE");
        env.insert("XDG_CONFIG_HOME", dir.filePath("cfg"));
        process.setProcessEnvironment(env);
        process.start(TANDREL_HISTORY_CLI, QStringList{"--file", path} + args);
        EXPECT_TRUE(process.waitForFinished(60000));
        EXPECT_EQ(process.exitCode(), expected_status) << args.join(' ').toStdString();
        return QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
    };
    // The same file twice: the second import succeeds with status 0 and reports that nothing was
    // new.
    EXPECT_THAT(run({"import", records}, 0).toStdString(), HasSubstr("Imported 1 new runs"));
    EXPECT_THAT(run({"import", records}, 0).toStdString(), HasSubstr("Imported 0 new runs"));
    // The --module option also takes a registration code, as the store's unit filter does.
    const QString csv = run({"list", "--module", "RC1", "--csv"}, 0);
    EXPECT_THAT(csv.toStdString(), HasSubstr("run,started,module_id"));
    EXPECT_THAT(csv.toStdString(), HasSubstr(",3a00f2c41b,RC1,pass,"));
    // Second line, first cell: the UUID of the one run listed, below the header. Its first six
    // characters are then enough for show.
    const QString uuid = csv.section('\n', 1, 1).section(',', 0, 0);
    EXPECT_THAT(run({"show", uuid.left(6)}, 0).toStdString(), HasSubstr("Result:            pass"));
    // Status 1 is for a well-formed request that cannot be met, such as a run that does not exist
    // or a push without a server. Status 2 is for arguments that make no sense, which the next
    // lines go through.
    EXPECT_THAT(run({"show", "ffff"}, 1).toStdString(), HasSubstr("no run ffff"));
    EXPECT_THAT(run({"list", "--since", "yesterday"}, 2).toStdString(), HasSubstr("not a date"));
    EXPECT_THAT(run({"list", "--result", "maybe"}, 2).toStdString(), HasSubstr("maybe"));
    EXPECT_THAT(run({"lsit"}, 2).toStdString(), HasSubstr("tandrel-history: error:"));
    EXPECT_THAT(run({}, 2).toStdString(), HasSubstr("A subcommand is required"));
    EXPECT_THAT(run({"list", "--limit", "many"}, 2).toStdString(), HasSubstr("many"));
    EXPECT_THAT(run({"check"}, 0).toStdString(), HasSubstr("Runs:              1"));
    EXPECT_THAT(run({"push"}, 1).toStdString(), HasSubstr("no history server is set"));
}

TEST_F(HistoryLocal, RecordsLeftUnderTheOldFolderAreStillFoundAndImported) {
    const QString state = dir.filePath("state");
    ASSERT_TRUE(QDir().mkpath(state + "/tandrel"));
    {
        QFile f(state + "/tandrel/unit-3a00f2c41b.jsonl");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(R"({"module_id":"3a00f2c41b","registration_code":"RC1","started":"2026-11-02T10:00:00.000Z","images":[],"network_info_source":"","duration_s":1,"retries":0,"result":"programmed"}
)");
    }
    // The activity log lives there too and is no record.
    QFile(state + "/tandrel/activity-2026-11-02.log").open(QIODevice::WriteOnly);

    // Set just for this call, which looks up the folder from the environment, and removed again
    // before the result is checked.
    qputenv("XDG_STATE_HOME", state.toLocal8Bit());
    const QStringList found = old_unit_record_files();
    qunsetenv("XDG_STATE_HOME");
    EXPECT_EQ(found, QStringList{state + "/tandrel/unit-3a00f2c41b.jsonl"});
    // A folder that does not exist gives an empty list and no error, the normal case on a machine
    // that never had old records.
    EXPECT_TRUE(old_unit_record_files(dir.filePath("missing")).isEmpty());

    // Calls import without naming a file, so the command has to find the old records itself from
    // the state folder it is given.
    auto import = [&](const QString& state_home) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("TANDREL_HISTORY_DATABASE");
        env.insert("XDG_CONFIG_HOME", dir.filePath("cfg"));
        env.insert("XDG_STATE_HOME", state_home);
        process.setProcessEnvironment(env);
        process.start(TANDREL_HISTORY_CLI, QStringList{"--file", path, "import"});
        EXPECT_TRUE(process.waitForFinished(60000));
        EXPECT_EQ(process.exitCode(), 0);
        return (process.readAllStandardOutput() + process.readAllStandardError()).toStdString();
    };
    EXPECT_THAT(import(state), HasSubstr("Imported 1 new runs of 1 read"));
    EXPECT_THAT(import(state), HasSubstr("Imported 0 new runs of 1 read"));
    // Finding no records is not a failure: the lambda expects status 0 here as well, and the
    // message tells where the command looked.
    EXPECT_THAT(import(dir.filePath("empty")), HasSubstr("No unit-*.jsonl records in"));
    EXPECT_EQ(HistoryStore::open_local(path)->list_runs({}, 10).size(), 1u);
}

TEST_F(HistoryLocal, AnAppendCutShortLosesNeitherItsNeighboursNorTheNextRun) {
    const QString unsaved = unsaved_runs_path(path);
    const QString aside = unreadable_runs_path(path);
    QDir().mkpath(QFileInfo(path).absolutePath());
    th::Run kept = sample_run("3a00f2c41b", 0);
    kept.run_uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    th::Run cut = sample_run("3a00f2c41b", 1);
    cut.run_uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The line comes without its line break, so half of it is a pure prefix of the JSON text.
    const QByteArray cut_line = QByteArray::fromStdString(run_to_json_line(cut));
    {
        // A full disk: the second append got only part of its line out.
        QFile f(unsaved);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString(run_to_json_line(kept)) + "\n");
        // The fragment has no line break after it. Appending the next run straight behind it would
        // join the two into one unreadable line and lose both.
        f.write(cut_line.left(cut_line.size() / 2));
    }
    {
        QFile f(path);  // still damaged: the next run goes beside it too
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(8192, 'x'));
    }
    th::Run next = sample_run("3a00f2c41b", 2);
    // This call also has to use the side file, as the database is still damaged. It first clears
    // the fragment away, so the message speaks of both: where the run is kept and where the
    // unfinished line went.
    const QString message = record_locally(path, next, false);
    EXPECT_THAT(message.toStdString(), HasSubstr("kept in"));
    EXPECT_THAT(message.toStdString(), HasSubstr("unfinished line"));
    EXPECT_THAT(message.toStdString(), HasSubstr(aside.toStdString()));
    QFile::rename(path, path + ".damaged");

    th::Run last = sample_run("3a00f2c41b", 3);
    // Nothing is left to report: the fragment was already moved and mentioned by the call before,
    // so the side file now holds whole lines only.
    EXPECT_EQ(record_locally(path, last, false), QString());
    auto store = HistoryStore::open_local(path);
    // The run called cut is left out on purpose, since half of its line cannot be turned back into
    // a run.
    for (const th::Run* run : {&kept, &next, &last})
        EXPECT_TRUE(store->find_run(run->run_uuid)) << run->started.toString().toStdString();
    EXPECT_FALSE(QFile::exists(unsaved));
    // The part that cannot be read is kept for a person, byte for byte.
    QFile f(aside);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The fragment is unchanged apart from a line break at its end, which keeps whatever is put
    // aside later on a line of its own.
    EXPECT_EQ(f.readAll(), cut_line.left(cut_line.size() / 2) + "\n");
}

TEST_F(HistoryLocal, AnUnreadableLineIsKeptAsideAndReportedNeverDeleted) {
    const QString unsaved = unsaved_runs_path(path);
    QDir().mkpath(QFileInfo(path).absolutePath());
    th::Run before = sample_run("3a00f2c41b", 0);
    before.run_uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    th::Run after = sample_run("3a00f2c41b", 1);
    after.run_uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    {
        QFile f(unsaved);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The garbled line stands between two good ones, so the test fails if reading stops at the
        // first bad line or gives up the whole file.
        f.write(QByteArray::fromStdString(run_to_json_line(before)) + "\n{\"run_uuid\": garbled\n" +
                QByteArray::fromStdString(run_to_json_line(after)) + "\n");
    }
    th::Run run = sample_run("3a00f2c41b", 2);
    // The message is not empty although the run was recorded, because a line was put aside. A
    // message by itself does not mean that the run failed to reach the database.
    const QString message = record_locally(path, run, false);
    EXPECT_THAT(message.toStdString(), HasSubstr("1 line of"));
    EXPECT_THAT(message.toStdString(), HasSubstr(":2: skipped"));
    auto store = HistoryStore::open_local(path);
    // The run just recorded and the two good lines around the garbled one.
    EXPECT_EQ(store->counts().runs, 3);
    QFile f(unreadable_runs_path(path));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // Just the unreadable line is put aside, as it was written; the good lines beside it are not
    // copied there.
    EXPECT_EQ(f.readAll(), QByteArray("{\"run_uuid\": garbled\n"));
    // Nothing more to say at the next run.
    th::Run next = sample_run("3a00f2c41b", 3);
    // The bad line has left the side file, so it is reported once and not at every later run.
    EXPECT_EQ(record_locally(path, next, false), QString());
}

TEST(RunText, TextIsCleanedAndBoundedAsAnIndexCanHoldIt) {
    struct Case {
        QString given;
        int limit;
        bool free_text;
        QString wanted;
    };
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");  // two UTF-16 units
    // Without free text, line breaks and tabs turn into spaces; with it they stay and a carriage
    // return still becomes a space. NUL is dropped. The limit counts UTF-16 units including the
    // ellipsis: 11 x with limit 10 give 9 and the ellipsis. In the smile case that cut would fall
    // inside the surrogate pair, so the whole pair goes and 8 x plus the ellipsis remain.
    const std::vector<Case> cases = {
        {QString("ab") + QChar(0) + "c", 10, false, "abc"},
        {"line\none\ttab\r", 20, false, "line one tab "},
        {"line\none\ttab\r", 20, true, "line\none\ttab "},
        {QString(10, 'x'), 10, false, QString(10, 'x')},
        {QString(11, 'x'), 10, false, QString(9, 'x') + QChar(0x2026)},
        {QString(8, 'x') + smile + "y", 10, false, QString(8, 'x') + QChar(0x2026)},
        {QString(), 10, false, QString()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bounded_text(c.given, c.limit, c.free_text), c.wanted) << c.given.toStdString();
}

TEST_F(HistoryLocal, ARunWithHostileTextIsKeptCleanAndBounded) {
    auto store = HistoryStore::open_local(path);
    th::Run run = sample_run("3a00f2c41b", 0);
    // Far longer than a name may be, so the store has to shorten it. The lot below adds a line
    // break at its start to show that cleaning and shortening both apply to one field.
    run.registration_code = QString(2900, 'R');
    run.error_text = QString("a") + QChar(0) + "b";
    run.lot = QString("L\n") + QString(2900, 'L');
    // The run is read back by the UUID that record_run returns, so these checks see what is in the
    // database and not the object passed in.
    const auto got = store->find_run(store->record_run(run));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->registration_code.size(), NAME_CHARS);
    EXPECT_EQ(got->error_text, "ab");
    EXPECT_EQ(got->lot.size(), NAME_CHARS);
    EXPECT_TRUE(got->lot.startsWith("L L"));
}

namespace {

// What a finished command left behind. The status starts at -1, which none of the tests expects.
struct CommandOutput {
    int status = -1;
    std::string out;
};

// Runs the command with exactly the arguments given: unlike the lambdas above it adds no --file
// and checks no status, leaving both to the caller. The data folder is redirected too, so a call
// without --file cannot reach the history of whoever runs the tests.
CommandOutput history_command(const QTemporaryDir& dir, const QStringList& args) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("TANDREL_HISTORY_DATABASE");
    env.insert("XDG_CONFIG_HOME", dir.filePath("cfg"));
    env.insert("XDG_DATA_HOME", dir.filePath("xdg-data"));
    process.setProcessEnvironment(env);
    process.start(TANDREL_HISTORY_CLI, args);
    // A command that hangs is killed after 60 seconds, so that a lock problem ends in a failed
    // check and not in a stalled test run.
    if (!process.waitForFinished(60000)) process.kill();
    return {process.exitCode(),
            (process.readAllStandardOutput() + process.readAllStandardError()).toStdString()};
}

}  // namespace

TEST_F(HistoryLocal, ListAndCheckReadWhileAnotherProgramWrites) {
    auto holder = HistoryStore::open_local(path);
    holder->record_run(sample_run("3a00f2c41b", 0));
    QSqlQuery writing(holder->database());
    // Takes the write lock, and the DELETE makes a change that is not committed. With a
    // write-ahead log, readers go on seeing the last committed state, so both commands must answer
    // at once and show the run.
    ASSERT_TRUE(writing.exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(writing.exec("DELETE FROM outbox"));
    for (const QStringList& args : {QStringList{"list"}, QStringList{"check"}}) {
        const CommandOutput got = history_command(dir, QStringList{"--file", path} + args);
        EXPECT_EQ(got.status, 0) << got.out;
        EXPECT_THAT(got.out, HasSubstr(args[0] == "list" ? "3a00f2c41b" : "Runs:              1"));
    }
    // The transaction has to stay open until both commands are done, or they would not meet a
    // writer at all.
    ASSERT_TRUE(writing.exec("ROLLBACK"));
}

TEST_F(HistoryLocal, RunsKeptBesideTheFileAreNotHiddenByListOrCheck) {
    HistoryStore::open_local(path)->record_run(sample_run("3a00f2c41b", 0));
    // Puts two runs of another unit in the side file without touching the database. They are not
    // in the table, so list has to mention them in words, and check counts them on a line of their
    // own.
    for (int i : {1, 2}) append_run_line(unsaved_runs_path(path), sample_run("4b00f2c41b", i));
    const CommandOutput listed = history_command(dir, {"--file", path, "list"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_THAT(listed.out, HasSubstr("2 more run(s) are kept in " +
                                      unsaved_runs_path(path).toStdString()));
    EXPECT_THAT(history_command(dir, {"--file", path, "check"}).out,
                HasSubstr("Runs kept beside:  2 in"));
}

// SQLite creates a missing file when it opens one for writing. A mistyped name must give an error
// and not a new, empty history that looks as if the runs were gone.
TEST_F(HistoryLocal, ListingAFileThatIsNotThereCreatesNothing) {
    const QString typo = dir.filePath("histroy.sqlite3");
    const CommandOutput got = history_command(dir, {"--file", typo, "list"});
    EXPECT_EQ(got.status, 1);
    EXPECT_THAT(got.out, HasSubstr("There is no history file " + typo.toStdString()));
    EXPECT_FALSE(QFile::exists(typo));
}

TEST_F(HistoryLocal, CheckFindsDamagedPages) {
    {
        auto store = HistoryStore::open_local(path);
        std::vector<th::Run> runs;
        // Enough runs to make the file larger than 40 pages of 4096 bytes, so the place
        // overwritten below holds real content.
        for (int i = 0; i < 2000; ++i) runs.push_back(sample_run(QString("unit%1").arg(i), i));
        store->record_runs(runs, false);
    }
    // The same check has to pass first; otherwise the failure below would prove nothing about the
    // damage.
    EXPECT_EQ(history_command(dir, {"--file", path, "check"}).status, 0);
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // Guards the write below: in a shorter file it would add bytes at the end and leave the
        // existing pages whole.
        ASSERT_GT(f.size(), 4096 * 40);
        // 4096 * 30 + 100 = 122980. The 3000 bytes end at 125980, before the next page starts at
        // 126976, so one page is hit and the database still opens.
        f.seek(4096 * 30 + 100);  // inside a page, past the file's header
        f.write(QByteArray(3000, '\x5a'));
    }
    const CommandOutput got = history_command(dir, {"--file", path, "check"});
    EXPECT_EQ(got.status, 1);
    EXPECT_THAT(got.out, HasSubstr("DAMAGED"));
}

TEST_F(HistoryLocal, AnotherProgramsDatabaseIsRefusedAndLeftUnchanged) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    {
        // A connection with a name of its own, closed and dropped before the store is tried. The
        // block makes sure the QSqlDatabase object is gone by then, as removeDatabase requires.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "foreign");
        db.setDatabaseName(path);
        ASSERT_TRUE(db.open());
        ASSERT_TRUE(QSqlQuery(db).exec("CREATE TABLE contacts (name TEXT)"));
        db.close();
    }
    QSqlDatabase::removeDatabase("foreign");
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // A valid SQLite file with one table the history does not know. The store must tell it from an
    // empty file, which it may set up for itself.
    const QByteArray before = f.readAll();
    f.close();
    th::Run run = sample_run("3a00f2c41b", 0);
    // Both ways in have to refuse: recording a run, which writes, and list, which reads. The bytes
    // are compared after both, so neither may have added a table or changed the header.
    EXPECT_THAT(record_locally(path, run, false).toStdString(), HasSubstr("another program"));
    EXPECT_THAT(history_command(dir, {"--file", path, "list"}).out, HasSubstr("another program"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), before);
}

namespace {

// RFC 4180 as a spreadsheet reads it: quoted cells may hold commas, quotes, line breaks.
std::vector<QStringList> parse_csv(const QString& text) {
    // Starts with one open row. The flag in_quotes tells whether the reader is inside a quoted
    // cell; quoted remembers that the current cell had quotes, so a second opening quote in the
    // same cell is taken as text.
    std::vector<QStringList> rows(1);
    QString cell;
    bool quoted = false, in_quotes = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (in_quotes) {
            // A doubled quote inside quotes stands for one: "a""b" gives a"b. The extra step of i
            // skips the second character, which would otherwise close the cell.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') cell += c, ++i;
            else if (c == '"') in_quotes = false;
            else cell += c;
        } else if (c == '"' && cell.isEmpty() && !quoted) {
            quoted = in_quotes = true;
        } else if (c == ',') {
            rows.back() << cell;
            cell.clear();
            quoted = false;
        } else if (c == '\n') {
            rows.back() << cell;
            cell.clear();
            quoted = false;
            rows.emplace_back();
        } else {
            // A carriage return outside quotes lands here and stays part of the cell, so a line
            // ending of CR and LF would show up as an odd last cell.
            cell += c;
        }
    }
    // A line break at the end of the text has opened one more row; it is dropped while empty.
    // "a,b\n" therefore gives one row, and an empty text gives none.
    if (rows.back().isEmpty() && cell.isEmpty()) rows.pop_back();
    return rows;
}

}  // namespace

TEST_F(HistoryLocal, HostileTextComesBackWholeAndInertFromTheCommandsCsvAndText) {
    auto store = HistoryStore::open_local(path);
    // The first four begin with characters that make a spreadsheet take a cell for a formula. The
    // others try to break the row or cut the text short: a bare carriage return, a NUL and a
    // comma.
    const QStringList hostile = {"=HYPERLINK(\"http://x\")", "+1+2", "-3", "@SUM(A1)",
                                 QString("bare\rreturn"), QString("nul") + QChar(0) + "inside",
                                 "plain, with comma"};
    for (int i = 0; i < hostile.size(); ++i) {
        th::Run run = sample_run(QString("unit%1").arg(i), i);
        const QString uuid = store->record_run(run);
        // Text written by an older version, before text was cleaned at the source.
        QSqlQuery query(store->database());
        query.prepare("UPDATE runs SET error_text = ? WHERE run_uuid = ?");
        query.addBindValue(hostile[i]);
        query.addBindValue(uuid);
        ASSERT_TRUE(query.exec());
    }
    const CommandOutput got = history_command(dir, {"--file", path, "list", "--csv"});
    ASSERT_EQ(got.status, 0);
    const auto rows = parse_csv(QString::fromStdString(got.out));
    // One header and one row for each text. A carriage return or comma that was not quoted
    // properly would change this count or the number of cells checked below.
    ASSERT_EQ(rows.size(), size_t(1 + hostile.size()));
    // The column is found by its heading, so the test does not depend on the order of the columns.
    const int error_column = int(rows[0].indexOf("error"));
    ASSERT_GE(error_column, 0);
    std::set<QString> cells;
    for (size_t r = 1; r < rows.size(); ++r) {
        ASSERT_EQ(rows[r].size(), rows[0].size()) << rows[r].join('|').toStdString();
        cells.insert(rows[r][error_column]);
    }
    // An apostrophe in front makes a spreadsheet show the cell as text. The NUL comes back as
    // U+FFFD, so what follows it is not lost, and the carriage return and comma arrive unchanged.
    // A set is compared because the listing is newest first, not in the order of insertion.
    const std::set<QString> wanted = {"'=HYPERLINK(\"http://x\")", "'+1+2", "'-3", "'@SUM(A1)",
                                      "bare\rreturn", QString("nul") + QChar(0xfffd) + "inside",
                                      "plain, with comma"};
    EXPECT_EQ(cells, wanted);
    // The text listing shows what follows a NUL too.
    EXPECT_THAT(history_command(dir, {"--file", path, "list"}).out, HasSubstr("inside"));
}

// Another user's files, as a user who is not root meets them: run the command as nobody.
TEST_F(HistoryLocal, AnotherUsersFilesAreReadAndNamedAsTheyBlock) {
    // Changing to another user and giving files away both need root, so the test is skipped for
    // anyone else.
    if (::geteuid() != 0) GTEST_SKIP() << "leaving files of another user needs root";
    const QString folder = QFileInfo(path).absolutePath();
    {
        auto store = HistoryStore::open_local(path);
        // Recorded and closed by root within this block, so the files belong to root and no
        // connection is open when the rights are changed.
        store->record_run(sample_run("3a00f2c41b", 0), false);
    }
    // The whole tree readable by nobody; the history's folder not writable by it.
    for (QString at = folder; at.startsWith(dir.path()); at = QFileInfo(at).absolutePath()) {
        ::chmod(at.toLocal8Bit().constData(), 0755);
        if (at == dir.path()) break;
    }
    ::chmod(path.toLocal8Bit().constData(), 0644);
    // Runs the command through setpriv with user and group 65534. Clearing the supplementary
    // groups matters: without it the command would keep root's groups and could pass checks that
    // nobody would fail.
    auto as_nobody = [&](const QStringList& args) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("TANDREL_HISTORY_DATABASE");
        env.insert("HOME", dir.path());
        env.insert("XDG_CONFIG_HOME", dir.filePath("cfg"));
        process.setProcessEnvironment(env);
        process.start("setpriv", QStringList{"--reuid=65534", "--regid=65534", "--clear-groups",
                                             TANDREL_HISTORY_CLI, "--file", path} +
                                     args);
        EXPECT_TRUE(process.waitForFinished(60000));
        return CommandOutput{process.exitCode(), (process.readAllStandardOutput() +
                                                  process.readAllStandardError())
                                                     .toStdString()};
    };
    // A folder this user cannot write: still read.
    CommandOutput got = as_nobody({"list"});
    // Reading must work although this user can create neither a log nor a shared-memory file
    // beside the history.
    EXPECT_EQ(got.status, 0) << got.out;
    EXPECT_THAT(got.out, HasSubstr("3a00f2c41b"));

    // Now writable, but with -wal and -shm files left by root: the message names them.
    ::chmod(folder.toLocal8Bit().constData(), 0777);
    // The history file itself now belongs to nobody and the folder is writable, so the two
    // leftover files are the one remaining obstacle.
    ASSERT_EQ(::chown(path.toLocal8Bit().constData(), 65534, 65534), 0);
    for (const char* suffix : {"-wal", "-shm"}) {
        QFile f(path + suffix);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Root owns them and others may only read, which SQLite cannot work with when it needs to
        // write the file.
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    }
    got = as_nobody({"queue"});
    EXPECT_EQ(got.status, 1) << got.out;
    // Naming the exact file matters here, since the history file and its folder look fine to the
    // user who gets the message.
    EXPECT_THAT(got.out, HasSubstr((path + "-shm").toStdString()));
    EXPECT_THAT(got.out, HasSubstr("remove the -wal and -shm files"));
}

TEST_F(HistoryLocal, ALongWriteOfAnotherProgramHoldsARunForABoundedTimeOnly) {
    auto holder = HistoryStore::open_local(path);
    QSqlQuery lock(holder->database());
    // Holds the write lock across the whole call below. No shorter busy timeout is set, so the
    // bound under test is record_locally's own.
    ASSERT_TRUE(lock.exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(lock.exec("DELETE FROM outbox"));
    th::Run run = sample_run("3a00f2c41b", 0);
    QElapsedTimer clock;
    clock.start();
    // A locked file must not cost the run: it goes to the side file and the message says so.
    EXPECT_THAT(record_locally(path, run, true).toStdString(), HasSubstr("kept in"));
    // Far below the 10 s a reader of the file may still wait; the run is beside the file.
    EXPECT_LT(clock.elapsed(), 5000);
    ASSERT_TRUE(lock.exec("ROLLBACK"));
    th::Run next = sample_run("3a00f2c41b", 1);
    // With the lock gone this call records its own run and brings in the kept one, which the first
    // connection can then find.
    EXPECT_EQ(record_locally(path, next, true), QString());
    EXPECT_TRUE(holder->find_run(run.run_uuid));
}
