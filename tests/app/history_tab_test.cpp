// The History tab against a real SQLite store: pages as the view scrolls, filters, details,
// CSV export, and the push status when the line's server is away.
#include "app/history/history_tab.h"
#include "app/history/history_model.h"
#include "history/history_store.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

using namespace tandrel;

namespace {

// Every residue of i drives one filter: each tenth run gets the shared unit id and registration
// code, each third fails, odd runs are at bench-1. Runs start an hour apart, so a higher i is
// always newer. For example run 30 is the shared unit, failed, at bench-2. The error text holds a
// comma and quotes to exercise CSV quoting.
history::Run run_for(int i) {
    history::Run run;
    run.module_id = i % 10 == 0 ? "3a00f2c41b" : QString("unit%1").arg(i);
    run.registration_code = i % 10 == 0 ? "RC-7" : "";
    run.station = i % 2 ? "bench-1" : "bench-2";
    run.tool = "tandrel";
    run.started = QDateTime(QDate(2026, 11, 1), QTime(8, 0), Qt::UTC).addSecs(i * 3600LL);
    run.ended = run.started.addSecs(20);
    run.result = i % 3 == 0 ? "fail" : "pass";
    run.error_text = i % 3 == 0 ? "no answer, \"twice\"" : "";
    run.images = {{"system image", "/images/sys.bin", 4096, QString(64, 'a'), "file"}};
    return run;
}

}  // namespace

class HistoryTabTest : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    QString path;

  private slots:
    // Qt Test calls this once before the tests, so they share these 450 runs and must leave them
    // unchanged, because the expected counts depend on them.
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
        QCOMPARE(model->rowCount(), app::HistoryRunModel::PAGE);
        QCOMPARE(model->run_at(0).started, run_for(449).started);
        QVERIFY(model->canFetchMore({}));
        // Two more fetches must reach all 450 runs, so PAGE has to be at least 150, yet below 450
        // for the check above to hold.
        model->fetchMore({});
        model->fetchMore({});
        QCOMPARE(model->rowCount(), 450);
        QVERIFY(!model->canFetchMore({}));
    }

    void filters_and_shows_a_runs_details() {
        app::HistoryTab tab(nullptr, path);
        tab.findChild<QLineEdit*>("historyUnit")->setText("RC-7");
        tab.refresh();
        // 450 runs with every tenth on RC-7 give 45; the unit field matches the registration code
        // here and the module id in the export test.
        QCOMPARE(tab.model()->rowCount(), 45);
        auto* result = tab.findChild<QComboBox*>("historyResult");
        // Unlike the text fields, which are followed by refresh(), the combo box applies its
        // filter as soon as the index changes.
        result->setCurrentIndex(result->findData("fail"));
        QCOMPARE(tab.model()->rowCount(), 15);  // every 30th run
        // Multiples of 30 are even, so all 15 remaining runs are already at bench-2 and the
        // station filter must drop none.
        tab.findChild<QLineEdit*>("historyStation")->setText("bench-2");
        tab.refresh();
        QCOMPARE(tab.model()->rowCount(), 15);
        for (int row = 0; row < tab.model()->rowCount(); ++row)
            QCOMPARE(tab.model()->run_at(row).module_id, QString("3a00f2c41b"));

        auto* table = tab.findChild<QTableView*>("historyTable");
        // Making a row current is what fills the details pane. Each row left is a failed run, so
        // an error line must appear.
        table->setCurrentIndex(tab.model()->index(0, 0));
        const QString details = tab.findChild<QPlainTextEdit*>("historyDetails")->toPlainText();
        QVERIFY2(details.contains("SHA-256 " + QString(64, 'a')), qPrintable(details));
        QVERIFY(details.contains("Error: no answer"));
    }

    void exports_the_filtered_runs_as_csv() {
        app::HistoryTab tab(nullptr, path);
        tab.findChild<QLineEdit*>("historyUnit")->setText("3a00f2c41b");
        const QString csv = dir.filePath("out.csv");
        tab.export_csv(csv);
        QFile file(csv);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().split('\n');
        // The error text has no line break, so each run takes one line, and split() adds an empty
        // last element after the final newline: 47 in all.
        QCOMPARE(lines.size(), 1 + 45 + 1);  // header, runs, final line end
        QVERIFY(lines[0].startsWith("run,started_utc,module_id"));
        QVERIFY(lines[1].contains(",3a00f2c41b,RC-7,"));
        // Only the 15 failed runs carry the error text, so the search covers the joined lines.
        // Quoting wraps the field and doubles each inner quote.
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
        // A host that starts with a slash is a socket directory to the PostgreSQL client; this one
        // does not exist, so connecting fails without any network.
        qputenv("TANDREL_HISTORY_DATABASE", QString("postgresql://line@/history?host=%1")
                                                .arg(station.filePath("nothing"))
                                                .toUtf8());
        app::HistoryTab tab(nullptr, local);
        // The variable is cleared right after construction, so the tab must have read it by then,
        // and later tabs in this process do not see it.
        qunsetenv("TANDREL_HISTORY_DATABASE");
        // The status arrives asynchronously, so this keeps the event loop running until the text
        // matches or 20 seconds pass.
        QTRY_COMPARE_WITH_TIMEOUT(tab.status_label()->text(),
                                  QString("History server unreachable — 2 runs waiting"), 20000);
        // Reading falls back to this computer's runs.
        QCOMPARE(tab.model()->rowCount(), 2);
    }
};

QTEST_MAIN(HistoryTabTest)
#include "history_tab_test.moc"
