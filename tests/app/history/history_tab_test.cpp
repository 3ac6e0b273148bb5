// The History tab against a real SQLite store: pages as the view scrolls, filters, details,
// CSV export, and the push status when the line's server is away.
#include "app/history/history_tab.h"
#include "app/history/history_model.h"
#include "app/history/history_reader.h"
#include "history/history_store.h"
#include "history/history_sync.h"
#include "history/run_json.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTableView>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QSemaphore>
#include <QSignalSpy>
#include <QSqlQuery>
#include <QTest>

using namespace tandrel;

namespace {

// Derives each field from i alone, so the filter counts can be worked out by hand. For i from 0 to
// 449, every tenth run is unit 3a00f2c41b with RC-7 (45 runs), every third fails, and the two meet
// at every multiple of 30 (15 runs). Changing a modulus here changes the numbers the tests expect.
history::Run run_for(int i) {
    history::Run run;
    run.module_id = i % 10 == 0 ? "3a00f2c41b" : QString("unit%1").arg(i);
    run.registration_code = i % 10 == 0 ? "RC-7" : "";
    run.station = i % 2 ? "bench-1" : "bench-2";
    run.tool = "tandrel";
    // One hour apart, so a higher i is always newer and no two runs tie in the order: i = 449
    // starts on 20 November at 01:00 UTC.
    run.started = QDateTime(QDate(2026, 11, 1), QTime(8, 0), Qt::UTC).addSecs(i * 3600LL);
    run.ended = run.started.addSecs(20);
    run.result = i % 3 == 0 ? "fail" : "pass";
    // The comma and the quotes are there for the CSV test, which needs a field that must be quoted
    // and escaped.
    run.error_text = i % 3 == 0 ? "no answer, \"twice\"" : "";
    run.images = {{"system image", "/images/sys.bin", 4096, QString(64, 'a'), "file"}};
    return run;
}

}  // namespace

// QTest runs initTestCase first and then the other private slots one by one. Tests that need other
// runs in the store, or a server address, make their own temporary directory, because the counts
// below rely on the shared store holding exactly these 450 runs.
class HistoryTabTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    QString path;

  private slots:
    void initTestCase() {
        path = dir.filePath("history.sqlite3");
        auto store = history::HistoryStore::open_local(path);
        std::vector<history::Run> runs;
        for (int i = 0; i < 450; ++i) runs.push_back(run_for(i));
        store->record_runs(runs, false);
    }

    void pages_as_the_view_scrolls_newest_first() {
        app::HistoryTab tab(nullptr, path);
        auto* model = tab.model();
        QTRY_COMPARE(model->rowCount(), app::HistoryRunModel::PAGE);
        QCOMPARE(model->run_at(0).started, run_for(449).started);
        QVERIFY(model->canFetchMore({}));
        model->fetchMore({});
        QTRY_COMPARE(model->rowCount(), 2 * app::HistoryRunModel::PAGE);
        model->fetchMore({});
        // The third page is a partial one. The counts hold only while PAGE is at least 150 and
        // below 225, so that two pages leave something to read and three reach 450.
        QTRY_COMPARE(model->rowCount(), 450);
        QVERIFY(!model->canFetchMore({}));
    }

    void filters_and_shows_a_runs_details() {
        app::HistoryTab tab(nullptr, path);
        // RC-7 is a registration code, while the export test types a module id into this same
        // field; both pick the same 45 runs.
        tab.findChild<QLineEdit*>("historyUnit")->setText("RC-7");
        tab.refresh();
        QTRY_COMPARE(tab.model()->rowCount(), 45);
        auto* result = tab.findChild<QComboBox*>("historyResult");
        // Looked up by the item's data, so the visible label may change freely. No refresh()
        // follows: the choice alone has to bring the new count.
        result->setCurrentIndex(result->findData("fail"));
        QTRY_COMPARE(tab.model()->rowCount(), 15);  // every 30th run
        tab.findChild<QLineEdit*>("historyStation")->setText("bench-2");
        tab.refresh();
        // Runs at multiples of 30 have an even i and so are all from bench-2, which leaves the
        // count at 15 before and after this filter. Waiting on the row count would pass at once on
        // the old rows, so the test waits for the read itself.
        QSignalSpy read(&tab, &app::HistoryTab::pages_read);
        QVERIFY(read.wait());
        QCOMPARE(tab.model()->rowCount(), 15);
        for (int row = 0; row < tab.model()->rowCount(); ++row)
            QCOMPARE(tab.model()->run_at(row).module_id, QString("3a00f2c41b"));

        auto* table = tab.findChild<QTableView*>("historyTable");
        // Row 0 is the newest match, i = 420, a failed run, so its details must hold both the
        // image hash and the error text.
        table->setCurrentIndex(tab.model()->index(0, 0));
        auto* shown = tab.findChild<QPlainTextEdit*>("historyDetails");
        QTRY_VERIFY(!shown->toPlainText().isEmpty());
        const QString details = shown->toPlainText();
        QVERIFY2(details.contains("SHA-256 " + QString(64, 'a')), qPrintable(details));
        QVERIFY(details.contains("Error: no answer"));
    }

    void exports_the_filtered_runs_as_csv() {
        app::HistoryTab tab(nullptr, path);
        tab.findChild<QLineEdit*>("historyUnit")->setText("3a00f2c41b");
        const QString csv = dir.filePath("out.csv");
        QSignalSpy finished(&tab, &app::HistoryTab::export_finished);
        tab.export_csv(csv);
        QVERIFY(finished.wait(20000));
        QCOMPARE(finished[0][0].toLongLong(), 45);
        QFile file(csv);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().split('\n');
        // split() yields an empty last element after the final newline, hence the extra 1. No
        // field of these runs contains a newline, so one line is one run.
        QCOMPARE(lines.size(), 1 + 45 + 1);  // header, runs, final line end
        QVERIFY(lines[0].startsWith("run,started_utc,module_id"));
        QVERIFY(lines[1].contains(",3a00f2c41b,RC-7,"));
        QVERIFY2(lines.join('\n').contains("\"no answer, \"\"twice\"\"\""), lines[1].constData());
    }

    void says_when_the_server_is_unreachable_and_how_many_runs_wait() {
        QTemporaryDir station;
        const QString local = station.filePath("history.sqlite3");
        {
            auto store = history::HistoryStore::open_local(local);
            store->record_run(run_for(1));
            store->record_run(run_for(2));
        }
        // A host that begins with a slash is a Unix socket directory to libpq. This one does not
        // exist, so the connection fails without any network.
        qputenv("TANDREL_HISTORY_DATABASE", QString("postgresql://line@/history?host=%1")
                                                .arg(station.filePath("nothing"))
                                                .toUtf8());
        app::HistoryTab tab(nullptr, local);
        // Cleared as soon as the tab is built, so the address does not carry over into later
        // tests.
        qunsetenv("TANDREL_HISTORY_DATABASE");
        QTRY_COMPARE_WITH_TIMEOUT(tab.status_label()->text(),
                                  QString("History server unreachable — 2 runs waiting"), 20000);
        // Reading falls back to this computer's runs.
        QTRY_COMPARE(tab.model()->rowCount(), 2);
    }

    void the_export_keeps_formulas_inert() {
        QTemporaryDir station;
        const QString local = station.filePath("history.sqlite3");
        {
            auto store = history::HistoryStore::open_local(local);
            for (const char* text : {"=cmd|' /C calc'!A0", "@SUM(1)", "-2+3", "+1"}) {
                history::Run run = run_for(1);
                run.error_text = text;
                store->record_run(run);
            }
        }
        app::HistoryTab tab(nullptr, local);
        const QString csv = station.filePath("out.csv");
        QSignalSpy finished(&tab, &app::HistoryTab::export_finished);
        tab.export_csv(csv);
        QVERIFY(finished.wait(20000));
        QFile file(csv);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        // Each text must come out quoted with an apostrophe before its first character, so a
        // spreadsheet takes it as text. The comma before and newline after also pin the error text
        // as the last column.
        for (const char* cell : {"\"'=cmd|' /C calc'!A0\"", "\"'@SUM(1)\"", "\"'-2+3\"", "\"'+1\""})
            QVERIFY2(text.contains(QByteArray(",") + cell + "\n"), text.constData());
    }

    void runs_kept_beside_the_file_show_at_once() {
        QTemporaryDir station;
        const QString local = station.filePath("history.sqlite3");
        history::HistoryStore::open_local(local)->record_run(run_for(1));
        for (int i : {2, 3}) {
            history::Run run = run_for(i);
            // Each run gets its own id, for example 00000002-0000-4000-8000-000000000000 for i =
            // 2, so the two lines stand for different runs.
            run.run_uuid = QString("0000000%1-0000-4000-8000-000000000000").arg(i);
            history::append_run_line(history::unsaved_runs_path(local), run);
        }
        app::HistoryTab tab(nullptr, local);
        QTRY_COMPARE(tab.model()->rowCount(), 3);
        // Once the rows show, the side file must be gone: its runs have moved into the store.
        QVERIFY(!QFile::exists(history::unsaved_runs_path(local)));
    }

    void a_cancelled_export_writes_nothing() {
        app::HistoryTab tab(nullptr, path);
        // The reader is held busy so the cancel surely comes before the first page.
        QSemaphore hold;
        tab.reader()->post([&hold](history::HistoryStore*) { hold.acquire(); });
        const QString csv = dir.filePath("cancelled.csv");
        QSignalSpy finished(&tab, &app::HistoryTab::export_finished);
        tab.export_csv(csv);
        tab.cancel_export();
        // Must come before the wait below, since the reader's thread stays blocked in acquire()
        // until then and could not finish the export.
        hold.release();
        QVERIFY(finished.wait(20000));
        // -1 in place of a run count marks an export that was cancelled.
        QCOMPARE(finished[0][0].toLongLong(), -1);
        QVERIFY(!QFile::exists(csv));
    }

    void the_window_never_waits_for_a_locked_file_or_a_silent_server() {
        QTemporaryDir station;
        const QString local = station.filePath("history.sqlite3");
        auto holder = history::HistoryStore::open_local(local);
        holder->record_run(run_for(1));
        QSqlQuery writing(holder->database());
        // BEGIN IMMEDIATE takes SQLite's write lock at once and holds it until the ROLLBACK at the
        // end, so the tab's whole life passes with the file locked against other writers.
        QVERIFY(writing.exec("BEGIN IMMEDIATE"));
        QVERIFY(writing.exec("DELETE FROM outbox"));
        // A server that takes the connection and never answers.
        QLocalServer silent;
        // The socket name libpq looks for in a host directory at its default port, 5432.
        QVERIFY(silent.listen(station.filePath(".s.PGSQL.5432")));
        qputenv("TANDREL_HISTORY_DATABASE",
                QString("postgresql://line@/history?host=%1").arg(station.path()).toUtf8());
        QElapsedTimer clock;
        clock.start();
        {
            app::HistoryTab tab(nullptr, local);
            tab.refresh();
            // Well under the server's 5 s and the lock's 10 s: nothing above waited for either.
            QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
            QTRY_COMPARE_WITH_TIMEOUT(tab.model()->rowCount(), 1, 20000);
            // Restarted as the last step in the block, so the check after it times only the tab's
            // destructor, which must not wait for the lock or the server either.
            clock.restart();
        }
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
        qunsetenv("TANDREL_HISTORY_DATABASE");
        QVERIFY(writing.exec("ROLLBACK"));
    }
};

QTEST_MAIN(HistoryTabTest)
#include "history_tab_test.moc"
