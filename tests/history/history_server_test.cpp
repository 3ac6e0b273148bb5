#include "history/history_error.h"
#include "history/history_store.h"
#include "history/history_sync.h"
#include "tests/history/history_test_support.h"
#include "tests/history/pg_cluster.h"

#include <QProcess>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QUuid>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <thread>

using namespace tandrel::history;
using namespace tandrel::history::testing;
using ::testing::HasSubstr;

namespace {

class HistoryServer : public ::testing::Test {
  protected:
    // gtest builds a new fixture for each test, so no runs or schema carry over. A failed
    // assertion here keeps the test body from running with cluster still null.
    void SetUp() override {
        ensure_application();
        ASSERT_TRUE(dir.isValid());
        cluster = std::make_unique<PgCluster>();
    }
    // Each station has its own file. Nothing here makes the stationN directory, so the first
    // open_local() gets a path whose parent does not exist yet.
    QString local_path(int station = 0) const {
        return dir.filePath(QString("station%1/history.sqlite3").arg(station));
    }
    // Every run on the server exactly once: as many rows as distinct UUIDs, and the set wanted.
    void expect_exactly_once(const std::set<QString>& wanted) {
        auto server = HistoryStore::open_server(cluster->address());
        QSqlQuery query(server->database());
        // A run stored twice raises only the first count: 60 wanted runs with one repeated give 61
        // and 60. Counts cannot show one run in place of another, so the sets are compared as
        // well.
        ASSERT_TRUE(query.exec("SELECT count(*), count(DISTINCT run_uuid) FROM runs") && query.next());
        EXPECT_EQ(query.value(0).toLongLong(), qlonglong(wanted.size()));
        EXPECT_EQ(query.value(1).toLongLong(), qlonglong(wanted.size()));
        ASSERT_TRUE(query.exec("SELECT run_uuid FROM runs"));
        std::set<QString> got;
        while (query.next()) got.insert(query.value(0).toString());
        EXPECT_EQ(got, wanted);
    }
    QTemporaryDir dir;
    std::unique_ptr<PgCluster> cluster;
};

std::set<QString> record(HistoryStore& local, int count, int first_minute,
                          const QString& slot = "1-1.4") {
    std::set<QString> uuids;
    for (int i = 0; i < count; ++i) {
        tandrel::history::Run run = sample_run(QString("unit%1").arg(first_minute + i), first_minute + i);
        run.slot = slot;
        uuids.insert(local.record_run(run));
    }
    return uuids;
}

}  // namespace

TEST_F(HistoryServer, EveryRunArrivesExactlyOnceAcrossAServerRestart) {
    auto local = HistoryStore::open_local(local_path());
    std::set<QString> all = record(*local, 30, 0);
    {
        auto server = HistoryStore::open_server(cluster->address());
        EXPECT_EQ(push_waiting(*local, *server, 8).sent, 30);
    }
    EXPECT_EQ(local->waiting_count(), 0);

    // The server goes away while the station keeps programming.
    cluster->stop();
    const auto more = record(*local, 30, 100);
    all.insert(more.begin(), more.end());
    EXPECT_THROW(HistoryStore::open_server(cluster->address()), HistoryUnreachable);
    EXPECT_EQ(local->waiting_count(), 30);

    // A push whose server commit landed but whose local note did not: sent again on restart.
    QSqlQuery query(local->database());
    ASSERT_TRUE(query.exec("INSERT INTO outbox SELECT run_uuid FROM runs WHERE module_id IN "
                           "('unit0', 'unit1', 'unit2')"));

    cluster->start();
    auto server = HistoryStore::open_server(cluster->address());
    const PushResult result = push_waiting(*local, *server, 8);
    // The 30 new runs and the 3 put back. The repeats count as sent and leave the outbox, yet the
    // server must still hold 60 rows.
    EXPECT_EQ(result.sent, 33);
    EXPECT_EQ(result.waiting, 0);
    expect_exactly_once(all);
    // The line's server answers the same questions as the bench's file.
    RunFilter filter;
    // This unit was recorded while the server was down. The limit of 10 leaves room for more, so
    // the single result is the filter's doing.
    filter.unit = "RC-unit101";
    const auto runs = server->list_runs(filter, 10);
    ASSERT_EQ(runs.size(), 1u);
    const auto run = server->find_run(runs[0].run_uuid.left(8));
    ASSERT_TRUE(run);
    EXPECT_EQ(run->images.size(), 2u);
    EXPECT_EQ(run->slot, "1-1.4");
    EXPECT_EQ(runs[0].slot, "1-1.4");
    EXPECT_EQ(run->started, local->find_run(run->run_uuid)->started);
}

TEST_F(HistoryServer, ServerStoppedDuringAPushLosesAndRepeatsNothing) {
    auto local = HistoryStore::open_local(local_path());
    const std::set<QString> all = record(*local, 400, 0);
    auto server = HistoryStore::open_server(cluster->address());
    // Stop the server from another thread while batches go out.
    std::thread stopper([&] { cluster->stop(); });
    // How far the push gets before the stop takes effect varies, so a throw and a normal return
    // are both accepted and the checks below hold for either.
    try {
        push_waiting(*local, *server, 5);
    } catch (const HistoryError&) {
        // Unreachable part way: the rest waits.
    }
    // The stop has to be finished before the server is started again.
    stopper.join();
    server.reset();
    cluster->start();
    server = HistoryStore::open_server(cluster->address());
    push_waiting(*local, *server);
    EXPECT_EQ(local->waiting_count(), 0);
    server.reset();
    expect_exactly_once(all);
}

TEST_F(HistoryServer, EightStationsPushingAtOnceLoseAndRepeatNothing) {
    constexpr int STATIONS = 8, RUNS = 50;
    // Sized before the threads start; each thread writes only its own elements, so no lock is
    // needed.
    std::vector<std::set<QString>> recorded(STATIONS);
    std::vector<std::string> errors(STATIONS);
    std::vector<std::thread> threads;
    for (int s = 0; s < STATIONS; ++s)
        threads.emplace_back([&, s] {
            // An exception leaving the thread would end the whole process, so its text is kept and
            // checked after the join.
            try {
                // Opened inside the thread, since a Qt SQL connection may be used only in the
                // thread that created it.
                auto local = HistoryStore::open_local(local_path(s));
                // Each station first meets the empty server: its schema is made exactly once.
                auto server = HistoryStore::open_server(cluster->address());
                for (int i = 0; i < RUNS; i += 10) {
                    // Stations get separate unit ranges: s = 3 with i = 20 records unit3020 to
                    // unit3029.
                    const auto some = record(*local, 10, s * 1000 + i, QString("1-1.%1").arg(s + 1));
                    recorded[s].insert(some.begin(), some.end());
                    push_waiting(*local, *server, 4);
                }
            } catch (const std::exception& error) {
                errors[s] = error.what();
            }
        });
    for (auto& thread : threads) thread.join();
    std::set<QString> all;
    for (int s = 0; s < STATIONS; ++s) {
        EXPECT_EQ(errors[s], "");
        all.insert(recorded[s].begin(), recorded[s].end());
    }
    // A UUID shared by two stations would shrink the set below 400, and the comparison with the
    // server could then miss a lost run.
    EXPECT_EQ(all.size(), size_t(STATIONS * RUNS));
    expect_exactly_once(all);
}

TEST_F(HistoryServer, AWrongPasswordSaysSoAndTheRunsWait) {
    auto local = HistoryStore::open_local(local_path());
    record(*local, 3, 0);
    cluster->use_password("not-the-password");
    try {
        HistoryStore::open_server(cluster->address());
        FAIL() << "signed in";
    } catch (const HistoryUnreachable&) {
        FAIL() << "a refused password is not an unreachable server";
    } catch (const HistoryError& error) {
        EXPECT_THAT(error.what(), HasSubstr("refused the sign-in"));
        EXPECT_THAT(error.what(), HasSubstr("~/.pgpass"));
    }
    HistoryPusher pusher(local_path(), cluster->address());
    QSignalSpy spy(&pusher, &HistoryPusher::status_changed);
    pusher.push_now();
    // No event loop is run here, so the status has to be emitted before push_now() returns.
    ASSERT_EQ(spy.count(), 1);
    EXPECT_THAT(spy[0][0].toString().toStdString(), HasSubstr("refused the sign-in"));
    EXPECT_THAT(spy[0][0].toString().toStdString(), HasSubstr("3 runs waiting"));
    EXPECT_EQ(local->waiting_count(), 3);

    cluster->use_password(PgCluster::PASSWORD);
    // The same pusher recovers without being made anew, and an empty status clears the message.
    pusher.push_now();
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy[1][0].toString(), QString());
    EXPECT_EQ(local->waiting_count(), 0);
}

TEST_F(HistoryServer, AServerWithANewerSchemaIsLeftAloneAndTheRunsWait) {
    {
        auto server = HistoryStore::open_server(cluster->address());
        // Version 7 is above the one this program knows. The scope closes this store before the
        // next open.
        ASSERT_TRUE(QSqlQuery(server->database()).exec("INSERT INTO schema_info VALUES (7)"));
    }
    auto local = HistoryStore::open_local(local_path());
    record(*local, 2, 0);
    try {
        HistoryStore::open_server(cluster->address());
        FAIL() << "opened";
    } catch (const HistoryError& error) {
        EXPECT_THAT(error.what(), HasSubstr("schema version 7, newer than this program knows"));
    }
    EXPECT_EQ(local->waiting_count(), 2);
}

TEST_F(HistoryServer, ThePusherSaysTheServerIsUnreachableAndCatchesUp) {
    auto local = HistoryStore::open_local(local_path());
    record(*local, 4, 0);
    cluster->stop();
    // Made while the server is down: the constructor must not throw, and push_now() reports the
    // trouble.
    HistoryPusher pusher(local_path(), cluster->address());
    QSignalSpy spy(&pusher, &HistoryPusher::status_changed);
    pusher.push_now();
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy[0][0].toString(), QString("History server unreachable — 4 runs waiting"));
    EXPECT_EQ(spy[0][1].toLongLong(), 4);
    cluster->start();
    pusher.push_now();
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy[1][0].toString(), QString());
    EXPECT_EQ(spy[1][1].toLongLong(), 0);
}

namespace {

// Stations that share units (reworked units come back to another station) push at once; each
// station's runs meet the shared units in its own order.
void push_with_shared_units(PgCluster& cluster, const QString& folder, int stations, int runs,
                            int shared_units, std::set<QString>& all) {
    std::vector<std::set<QString>> recorded(stations);
    std::vector<std::string> errors(stations);
    {
        auto first = HistoryStore::open_server(cluster.address());  // the schema, once
    }
    std::vector<std::thread> threads;
    for (int s = 0; s < stations; ++s)
        threads.emplace_back([&, s] {
            try {
                auto local = HistoryStore::open_local(
                    QString("%1/station%2/history.sqlite3").arg(folder).arg(s));
                std::mt19937 random(s + 1);
                for (int i = 0; i < runs; ++i) {
                    tandrel::history::Run run = sample_run(QString("shared%1").arg(random() % shared_units), i);
                    run.station = QString("station-%1").arg(s);
                    run.registration_code = QString("RC-%1-%2").arg(s).arg(i);
                    recorded[s].insert(local->record_run(run));
                }
                auto server = HistoryStore::open_server(cluster.address());
                push_waiting(*local, *server, 25);
                if (local->waiting_count() != 0) errors[s] = "runs still waiting";
            } catch (const std::exception& error) {
                errors[s] = error.what();
            }
        });
    for (auto& thread : threads) thread.join();
    for (int s = 0; s < stations; ++s) {
        EXPECT_EQ(errors[s], "") << "station " << s;
        all.insert(recorded[s].begin(), recorded[s].end());
    }
}

}  // namespace

TEST_F(HistoryServer, ThirtyTwoStationsSharingUnitsPushAtOnceWithNothingFailed) {
    std::set<QString> all;
    push_with_shared_units(*cluster, dir.path(), 32, 100, 60, all);
    EXPECT_EQ(all.size(), size_t(32 * 100));
    expect_exactly_once(all);
}

TEST_F(HistoryServer, HostileTextReachesTheServerBoundedAndClean) {
    auto local = HistoryStore::open_local(local_path());
    tandrel::history::Run hostile = sample_run("3a00f2c41b", 0);
    hostile.registration_code = QString(2900, 'R');  // beyond the server's index row size
    hostile.error_text = QString("cut") + QChar(0) + "here";
    hostile.station = QString("bench") + QChar(0) + "-1";
    hostile.images[0].file_name = QString("/images/a") + QChar(0) + ".bin";
    const QString uuid = local->record_run(hostile);
    tandrel::history::Run plain = sample_run("4b00f2c41b", 1);
    const QString after = local->record_run(plain);

    auto server = HistoryStore::open_server(cluster->address());
    const PushResult result = push_waiting(*local, *server);
    EXPECT_EQ(result.sent, 2);
    EXPECT_EQ(result.refused, 0);
    EXPECT_EQ(result.waiting, 0);
    const auto got = server->find_run(uuid);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->error_text, "cuthere");
    EXPECT_EQ(got->station, "bench-1");
    EXPECT_EQ(got->images[0].file_name, "/images/a.bin");
    EXPECT_EQ(got->registration_code.size(), 200);
    EXPECT_TRUE(got->registration_code.startsWith(QString(199, 'R')));
    EXPECT_TRUE(got->registration_code.endsWith(QChar(0x2026)));
    // What the station's own file says is what the server says.
    EXPECT_EQ(local->find_run(uuid)->registration_code, got->registration_code);
    EXPECT_TRUE(server->find_run(after));
}

TEST_F(HistoryServer, ARefusedRunIsSetAsideWithItsReasonTheRestGoOnAndCheckNamesIt) {
    {
        auto server = HistoryStore::open_server(cluster->address());
        // The line's administrator forbids something a station still sends.
        ASSERT_TRUE(QSqlQuery(server->database())
                        .exec("ALTER TABLE runs ADD CONSTRAINT line_rule CHECK (job <> 'scrap')"));
    }
    auto local = HistoryStore::open_local(local_path());
    std::set<QString> good;
    QString refused_uuid;
    for (int i = 0; i < 10; ++i) {
        tandrel::history::Run run = sample_run(QString("unit%1").arg(i), i);
        if (i == 3) run.job = "scrap";
        const QString uuid = local->record_run(run);
        if (i == 3) refused_uuid = uuid;
        else good.insert(uuid);
    }
    auto server = HistoryStore::open_server(cluster->address());
    const PushResult result = push_waiting(*local, *server, 4);
    EXPECT_EQ(result.sent, 9);
    EXPECT_EQ(result.refused, 1);
    EXPECT_EQ(result.waiting, 0);
    server.reset();
    expect_exactly_once(good);
    const auto refused = local->refused_runs();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].run_uuid, refused_uuid);
    EXPECT_THAT(refused[0].reason.toStdString(), HasSubstr("line_rule"));

    // The command names it, and sends it once the cause is gone.
    auto command = [&](const QStringList& args, int expected_status) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const ServerAddress address = cluster->address();
        env.insert("TANDREL_HISTORY_DATABASE",
                   QString("postgresql://%1@/%2?host=%3")
                       .arg(address.user, address.database, address.host));
        env.insert("XDG_CONFIG_HOME", dir.filePath("cfg"));
        process.setProcessEnvironment(env);
        process.start(TANDREL_HISTORY_CLI, QStringList{"--file", local_path()} + args);
        EXPECT_TRUE(process.waitForFinished(60000));
        EXPECT_EQ(process.exitCode(), expected_status) << args.join(' ').toStdString();
        return QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError())
            .toStdString();
    };
    const std::string check = command({"check"}, 1);
    EXPECT_THAT(check, HasSubstr("Runs refused:      1"));
    EXPECT_THAT(check, HasSubstr(refused_uuid.toStdString()));
    EXPECT_THAT(check, HasSubstr("line_rule"));
    EXPECT_THAT(check, HasSubstr("--retry-refused"));
    {
        auto admin = HistoryStore::open_server(cluster->address());
        ASSERT_TRUE(QSqlQuery(admin->database()).exec("ALTER TABLE runs DROP CONSTRAINT line_rule"));
    }
    EXPECT_THAT(command({"push", "--retry-refused"}, 0), HasSubstr("Sent 1 runs"));
    good.insert(refused_uuid);
    expect_exactly_once(good);
    EXPECT_TRUE(local->refused_runs().empty());
}

TEST_F(HistoryServer, AServerThatStopsAnsweringHoldsNoCallPastItsDeadline) {
    HistoryStore::set_server_deadline(1500);
    auto local = HistoryStore::open_local(local_path());
    const std::set<QString> all = record(*local, 5, 0);
    auto server = HistoryStore::open_server(cluster->address());
    cluster->freeze();
    // Whatever happens below, the server goes on in the end.
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::thread safety([&] {
        std::unique_lock lock(mutex);
        done_changed.wait_for(lock, std::chrono::seconds(30), [&] { return done; });
        cluster->thaw();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(push_waiting(*local, *server), HistoryUnreachable);
    EXPECT_THROW(server->list_runs({}, 10), HistoryUnreachable);
    EXPECT_THROW(HistoryStore::open_server(cluster->address()), HistoryUnreachable);
    const auto waited = std::chrono::steady_clock::now() - started;
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    done_changed.notify_all();
    safety.join();
    // The push (1.5 s), the read (at once: the connection is gone) and the new connection (5 s).
    EXPECT_LT(waited, std::chrono::seconds(12));
    EXPECT_EQ(local->waiting_count(), 5);

    server = HistoryStore::open_server(cluster->address());
    EXPECT_EQ(push_waiting(*local, *server).sent, 5);
    server.reset();
    expect_exactly_once(all);
    HistoryStore::set_server_deadline(30000);
}

TEST_F(HistoryServer, PagesByTheirKeyWithoutGapsOrRepeats) {
    auto local = HistoryStore::open_local(local_path());
    std::set<QString> all = record(*local, 23, 0);
    // Runs that started at the same moment: the run's UUID decides their order.
    for (int i = 0; i < 6; ++i) all.insert(local->record_run(sample_run(QString("same%1").arg(i), 5)));
    auto server = HistoryStore::open_server(cluster->address());
    push_waiting(*local, *server);
    for (HistoryStore* store : {local.get(), server.get()}) {
        std::vector<RunSummary> seen;
        for (PageCursor at;;) {
            const auto page = store->list_runs({}, 4, at);
            seen.insert(seen.end(), page.begin(), page.end());
            if (page.size() < 4) break;
            at = cursor_after(page.back());
        }
        std::set<QString> uuids;
        for (const RunSummary& run : seen) uuids.insert(run.run_uuid);
        EXPECT_EQ(seen.size(), all.size());
        EXPECT_EQ(uuids, all);
        for (size_t i = 1; i < seen.size(); ++i)
            EXPECT_GE(seen[i - 1].started, seen[i].started);
    }
}

TEST_F(HistoryServer, TheReportOnTheServerMatchesTheFixtureSentFromAStation) {
    auto local = HistoryStore::open_local(local_path());
    local->record_runs(report_fixture(), true);
    auto server = HistoryStore::open_server(cluster->address());
    EXPECT_EQ(push_waiting(*local, *server).sent, int(report_fixture().size()));
    expect_fixture_report(*server);
    RunFilter lot;
    lot.lot = "L2";
    EXPECT_EQ(server->list_runs(lot, 100).size(), 4u);
}

TEST_F(HistoryServer, AServerFromBeforeLotsIsUpgradedKeepingItsRuns) {
    std::set<QString> before;
    {
        auto server = HistoryStore::open_server(cluster->address());
        for (int i = 0; i < 3; ++i)
            before.insert(server->record_run(sample_run(QString("unit%1").arg(i), i)));
        // Back to the schema the line's server had before lots and firmware checks.
        QSqlQuery query(server->database());
        for (const char* index : {"runs_lot", "runs_outcome", "runs_place"})
            ASSERT_TRUE(query.exec(QString("DROP INDEX %1").arg(index)));
        for (const char* column : {"lot", "check_line", "app_version"})
            ASSERT_TRUE(query.exec(QString("ALTER TABLE runs DROP COLUMN %1").arg(column)));
        ASSERT_TRUE(query.exec(
            QString("DELETE FROM schema_info WHERE version >= %1").arg(LOTS_SCHEMA_VERSION)));
    }
    auto server = HistoryStore::open_server(cluster->address());
    EXPECT_EQ(server->schema_version(), SCHEMA_VERSION);
    std::set<QString> kept;
    for (const RunSummary& run : server->list_runs({}, 10)) {
        kept.insert(run.run_uuid);
        EXPECT_EQ(run.lot, "");
    }
    EXPECT_EQ(kept, before);
    const QString added = server->record_run(sample_run("unit9", 9));
    RunFilter lot;
    lot.lot = "L-2026-50";
    const auto listed = server->list_runs(lot, 10);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].run_uuid, added);
}

TEST_F(HistoryServer, RunsRecordedBeforeAServerWasSetCanBeQueuedAndSent) {
    std::set<QString> before;
    {
        auto local = HistoryStore::open_local(local_path());
        for (int i = 0; i < 3; ++i) before.insert(local->record_run(sample_run("unit1", i), false));
        EXPECT_EQ(local->waiting_count(), 0);
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const ServerAddress address = cluster->address();
    env.insert("TANDREL_HISTORY_DATABASE", QString("postgresql://%1@/%2?host=%3")
                                               .arg(address.user, address.database, address.host));
    env.insert("XDG_CONFIG_HOME", dir.filePath("cfg"));
    auto command = [&](const QStringList& args) {
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(TANDREL_HISTORY_CLI, QStringList{"--file", local_path()} + args);
        EXPECT_TRUE(process.waitForFinished(60000));
        EXPECT_EQ(process.exitCode(), 0) << args.join(' ').toStdString();
        const QByteArray err = process.readAllStandardError();
        EXPECT_FALSE(err.contains("NOTICE")) << err.toStdString();
        return (process.readAllStandardOutput() + err).toStdString();
    };
    EXPECT_THAT(command({"queue"}), HasSubstr("Queued 3 runs"));
    EXPECT_THAT(command({"push"}), HasSubstr("Sent 3 runs"));
    expect_exactly_once(before);
    EXPECT_THAT(command({"queue"}), HasSubstr("Queued 3 runs"));  // again: nothing doubles
    EXPECT_THAT(command({"push"}), HasSubstr("Sent 3 runs"));
    expect_exactly_once(before);
}

TEST_F(HistoryServer, ARefusalIsNotCalledUnreachable) {
    cluster->set_access("local all all reject");
    try {
        HistoryStore::open_server(cluster->address());
        FAIL() << "let in";
    } catch (const HistoryUnreachable& error) {
        FAIL() << error.what();
    } catch (const HistoryError& error) {
        EXPECT_THAT(error.what(), HasSubstr("refused this computer"));
        EXPECT_THAT(error.what(), HasSubstr("pg_hba.conf"));
    }
    // libpq's words for the secure connection (a TCP server here would need a certificate).
    struct Case {
        const char* libpq;
        const char* wanted;
    };
    for (const Case& c : std::vector<Case>{
             {"root certificate file \"/etc/line-ca.pem\" does not exist\nEither provide the file "
              "or change sslmode to disable server certificate verification.",
              "could not be reached securely"},
             {"SSL error: certificate verify failed", "could not be reached securely"},
             {"server does not support SSL, but SSL was required", "could not be reached securely"},
             {"FATAL:  database \"histroy\" does not exist", "no such database or user"},
             {"FATAL:  password authentication failed for user \"line\"", "refused the sign-in"},
         }) {
        try {
            throw_connect_error("line", c.libpq);
        } catch (const HistoryUnreachable& error) {
            ADD_FAILURE() << error.what();
        } catch (const HistoryError& error) {
            EXPECT_THAT(error.what(), HasSubstr(c.wanted)) << c.libpq;
        }
    }
    EXPECT_THROW(throw_connect_error("line", "could not connect to server: Connection refused"),
                 HistoryUnreachable);
    // The names libpq quotes are the user's, not its verdict.
    for (const char* libpq : {
             "connection to server on socket \"/tmp/history-vsslku/.s.PGSQL.5432\" failed: No such "
             "file or directory\n\tIs the server running locally and accepting connections on that "
             "socket?",
             "connection to server at \"tls-password-gateway\" (10.0.0.7), port 5432 failed: "
             "Connection refused",
         }) {
        EXPECT_THROW(throw_connect_error("line", libpq), HistoryUnreachable) << libpq;
    }
}
