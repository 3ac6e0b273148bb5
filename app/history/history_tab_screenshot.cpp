// Makes the README's picture of the History tab: a store with a day of a line's runs, one
// selected. Usage: history_tab_screenshot OUT.png (under xvfb-run).
#include "app/history/history_tab.h"
#include "history/history_store.h"

#include <QApplication>
#include <QLineEdit>
#include <QTableView>
#include <QTemporaryDir>
#include <QThread>

using namespace tandrel;

// Fills a temporary store with 240 made-up runs, opens the History tab on it, selects a row and
// saves a picture of the widget. The runs are computed from their index, so apart from the times
// each picture shows the same data. The event loop is turned by hand, because the tab's reads are
// answered through it. The exit code is 2 without an output path, 1 when the picture cannot be
// saved and 0 otherwise.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) return 2;
    QTemporaryDir dir;
    qputenv("TANDREL_HISTORY_DATABASE", "");
    const QString path = dir.filePath("history.sqlite3");
    {
        // The block closes this store before the tab opens the same file in its own thread.
        auto store = history::HistoryStore::open_local(path);
        std::vector<history::Run> runs;
        const QDateTime start = QDateTime::currentDateTimeUtc().addSecs(-8 * 3600);
        // More than one page of 200. At 110 s apart the last run starts 7 h 18 min after the
        // first, so none lies in the future.
        for (int i = 0; i < 240; ++i) {
            history::Run run;
            // Scatters the ids while keeping six hex digits: i = 1 adds 3919 and gives 3a00f2d36a.
            run.module_id = QString("3a00%1").arg(0xf2c41b + i * 7919 % 4000, 6, 16, QChar('0'));
            run.registration_code = QString("ZK-%1").arg(48210 + i);
            run.module_type = "Corvane";
            run.station = QString("line-a-%1").arg(i % 3 + 1);
            run.slot = QString("1-1.%1").arg(i % 8 + 1);
            run.operator_login = "ana";
            run.tool = "tandrel-station";
            run.job = "batch 2026-50";
            run.started = start.addSecs(i * 110);
            run.duration_ms = 38000 + i * 37 % 9000;
            run.ended = run.started.addMSecs(run.duration_ms);
            // Fails at 5, 28, 51 and so on, 11 runs in all.
            run.result = i % 23 == 5 ? "fail" : "pass";
            run.failed_step = run.result == "fail" ? "user application" : "";
            run.error_text = run.result == "fail" ? "No answer to the XMODEM block 212 after 10 tries" : "";
            run.retries = run.result == "fail" ? 10 : i % 5 == 0;
            run.images = {{"system image", "/srv/images/corvane-sys-3.2.1.bin", 262144,
                           "9f2c0b7d51e4a86c3d0f1e2a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e", "file"},
                          {"user application", "/srv/images/corvane-app-5.0.0.bin", 131072,
                           "0e1d2c3b4a5968778695a4b3c2d1e0f1e2d3c4b5a69788796a5b4c3d2e1f0a1b", "file"}};
            runs.push_back(run);
        }
        store->record_runs(runs, false);
    }
    app::HistoryTab tab(nullptr, path);
    tab.resize(1280, 720);
    tab.show();
    auto* table = tab.findChild<QTableView*>("historyTable");
    // The first page is read in the background.
    for (int i = 0; i < 500 && tab.model()->rowCount() == 0; ++i) {
        app.processEvents();
        QThread::msleep(10);
    }
    table->resizeColumnsToContents();
    table->setCurrentIndex(tab.model()->index(2, 0));
    for (int i = 0; i < 10; ++i) app.processEvents();
    return tab.grab().save(argv[1]) ? 0 : 1;
}
