// The Station tab driven through its widgets: a job typed in, Start, one tile per slot with a
// clear verdict, the counters, Stop; and the window standing aside while the station runs.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "app/shell/main_window.h"
#include "app/station/station_tab.h"
#include "history/history_store.h"
#include "tests/app/http/scripted_http_server.h"
#include "tests/station/units.h"
#include "tools/device/port_enumeration.h"
#include "ui_main.h"

using tandrel::app::StationTab;
using tandrel::test::SimUnit;
using tandrel::test::TempDir;

// The tests run in the order declared, in one process, and share _dir with its data folder. Those
// that program simulated units therefore use their own slot numbers and history files: 4-1.x,
// 4-2.1, 4-3.x and 4-4.x. Keep new slots distinct, or the runs and tiles of one test could be
// mistaken for those of another.
class StationTabTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase();
    void programs_units_and_shows_verdicts();
    void changed_job_is_refused_with_a_message();
    void latest_network_info_is_downloaded_once_and_stop_cancels_it();
    void closing_while_programming_keeps_the_record_and_unrecorded_runs_show();
    void window_hosts_the_tab_and_stands_aside();
    void an_opened_job_with_a_check_shows_the_firmware_version();

  private:
    TempDir _dir{"tandrel-station-tab"};
};

// Runs once, before the first test, so that the ports, state, cache and settings paths are in
// place before a tab, a unit or a QSettings object is created. QSettings::setPath has no effect on
// QSettings objects that already exist.
void StationTabTest::initTestCase() {
    qputenv("TANDREL_VIRTUAL_PORTS", QByteArray::fromStdString(_dir.file("ports")));
    qputenv("XDG_STATE_HOME", QByteArray::fromStdString(_dir.file("state")));
    qputenv("XDG_CACHE_HOME", QByteArray::fromStdString(_dir.file("cache")));
    // Settings of this process go to the private folder, never to the user's.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                       QString::fromStdString(_dir.file("config")));
}

namespace {

// Network-information files in the private download folder.
int downloads_left(const TempDir& dir) {
    int n = 0;
    // With an error code, a cache folder that does not exist yet yields an empty range and a count
    // of 0, where the overload without one would throw.
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.file("cache"), ec))
        if (e.is_regular_file() && e.path().filename().string().starts_with("NetworkInfo")) ++n;
    return n;
}

}  // namespace

// findChild searches the whole subtree, so the widget passed in sets the scope: both tiles hold a
// "verdict" label, and passing the tile picks the right one. A missing widget ends the whole run
// through qFatal, since a QVERIFY cannot return from a function that yields a pointer.
template <typename T>
T* child(QWidget& w, const QString& name) {
    T* found = w.findChild<T*>(name);
    if (!found) qFatal("no widget %s", qPrintable(name));
    return found;
}

void StationTabTest::programs_units_and_shows_verdicts() {
    tandrel::test::write_file(_dir.file("sys.bin"), std::string(5000, 'S'));
    SimUnit good(_dir, SimUnit::Kind::KIT, "4-1.1");
    // This unit is told to fail its image commands, so one run yields both a PASS and a FAIL tile,
    // and each counter must reach 1.
    SimUnit bad(_dir, SimUnit::Kind::KIT, "4-1.2", {"--fail-image-commands", "9"});
    StationTab tab;
    tandrel::station::StationOptions options;
    options.poll = std::chrono::milliseconds(50);
    options.unit.units_root = _dir.file("data");
    tab.set_station_options(options);
    const QString history_file = QString::fromStdString(_dir.file("history.sqlite3"));
    tab.set_history_file(history_file);
    // Created before the click, or the first running_changed(true) would be missed.
    QSignalSpy running(&tab, &StationTab::running_changed);

    child<QLineEdit>(tab, "stationSystemImageEdit")
        ->setText(QString::fromStdString(_dir.file("sys.bin")));
    child<QCheckBox>(tab, "stationBootCheck")->setChecked(true);
    // One button both starts and stops the station; its text tells which of the two the next click
    // does.
    auto* start = child<QPushButton>(tab, "stationStartButton");
    start->click();
    QCOMPARE(running.size(), 1);
    QCOMPARE(running.at(0).at(0).toBool(), true);
    QVERIFY(tab.running());

    // A tile is named after its slot with "-" and "." replaced by "_", so slot "4-1.1" gives
    // "stationTile_4_1_1". Tiles appear once a unit is found, hence the wait.
    QTRY_VERIFY_WITH_TIMEOUT(tab.findChild<QWidget*>("stationTile_4_1_1") != nullptr, 10000);
    QWidget* good_tile = child<QWidget>(tab, "stationTile_4_1_1");
    QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(*good_tile, "verdict")->text(), QString("PASS"), 30000);
    QCOMPARE(child<QProgressBar>(*good_tile, "progress")->value(), 100);
    QVERIFY(child<QLabel>(*good_tile, "moduleId")->text().startsWith("Module "));
    QWidget* bad_tile = child<QWidget>(tab, "stationTile_4_1_2");
    QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(*bad_tile, "verdict")->text(), QString("FAIL"), 30000);
    QVERIFY(child<QLabel>(*bad_tile, "step")->text().startsWith("system image: "));
    QCOMPARE(child<QLabel>(tab, "stationPassedLabel")->text(), QString("Passed: 1"));
    QCOMPARE(child<QLabel>(tab, "stationFailedLabel")->text(), QString("Failed: 1"));
    QVERIFY(child<QLabel>(tab, "stationRateLabel")->text().endsWith("units/h"));

    start->click();  // Stop
    // Checked without spinning the event loop: the tab must count as stopped as soon as the click
    // returns.
    QVERIFY(!tab.running());
    QCOMPARE(running.size(), 2);
    QCOMPARE(running.at(1).at(0).toBool(), false);
    QCOMPARE(start->text(), QString("Start"));
    // One run per unit in the history, by slot, as the tiles showed them.
    auto store = tandrel::history::HistoryStore::open_local(history_file);
    // Keyed by slot, so the comparison does not depend on which unit finished first.
    QMap<QString, QString> results;
    for (const auto& run : store->list_runs({}, 10)) {
        QCOMPARE(run.tool, QString("tandrel station tab"));
        results[run.slot] = run.result;
    }
    QCOMPARE(results, (QMap<QString, QString>{{"4-1.1", "pass"}, {"4-1.2", "fail"}}));
}

void StationTabTest::changed_job_is_refused_with_a_message() {
    tandrel::test::write_file(_dir.file("app.bin"), "v1");
    StationTab tab;
    child<QLineEdit>(tab, "stationUserAppEdit")
        ->setText(QString::fromStdString(_dir.file("app.bin")));
    const QString job = QString::fromStdString(_dir.file("job.json"));
    // Saved while the file holds "v1". The later "v2" has the same two bytes of length, so a
    // comparison of sizes would not notice the change. Opening the job still succeeds; the refusal
    // comes at Start.
    QVERIFY(tab.save_job(job));
    tandrel::test::write_file(_dir.file("app.bin"), "v2");
    QVERIFY(tab.open_job(job));
    QString shown;
    // Queued before the click because the refusal box blocks inside click() in its own event loop.
    // The timer fires in that loop, waits for the box to become the active modal widget, keeps its
    // text and closes it; without that the click would not return.
    QTimer::singleShot(0, [&shown] {
        // Answer the box the refused start shows.
        QTRY_VERIFY(QApplication::activeModalWidget() != nullptr);
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        shown = box->text();
        box->accept();
    });
    QSignalSpy running(&tab, &StationTab::running_changed);
    child<QPushButton>(tab, "stationStartButton")->click();
    QVERIFY(shown.contains("has changed since the job was saved"));
    QVERIFY(shown.contains("no unit was touched"));
    // A refused start must not emit running_changed at all, not even a true followed by a false.
    QCOMPARE(running.size(), 0);
    QVERIFY(!tab.running());
}

void StationTabTest::latest_network_info_is_downloaded_once_and_stop_cancels_it() {
    // 20480 bytes are 160 blocks of 128 or 20 blocks of 1024, so the copy the unit receives can be
    // compared with the served bytes at full length.
    QByteArray served(20480, '\0');  // whole XMODEM blocks: no padding in the copy
    // The i / 101 term keeps the pattern from repeating every 256 bytes: byte 0 is 0 while byte
    // 256 is 2. A block that is lost or sent in the wrong place therefore changes the result.
    for (int i = 0; i < served.size(); ++i) served[i] = char((i * 29 + i / 101) & 0xff);
    tandrel::test::ScriptedHttpServer server;
    server.route("/n2/ModuleNetworkConfig", tandrel::test::Route::ok(served).held_after(1000));
    {
        // The inner scope ends the QSettings object, whose destructor writes out pending changes,
        // before the tab is created. The value sends the download to the local scripted server.
        QSettings settings("Zentrik", "Tandrel");
        settings.setValue("servers/network_info", server.base());
    }
    SimUnit unit(_dir, SimUnit::Kind::KIT, "4-2.1");
    StationTab tab;
    tandrel::station::StationOptions options;
    options.poll = std::chrono::milliseconds(50);
    options.unit.units_root = _dir.file("data");
    tab.set_station_options(options);
    tab.set_history_file(QString::fromStdString(_dir.file("history-latest.sqlite3")));
    child<QComboBox>(tab, "stationNetworkInfoModeCombo")->setCurrentIndex(1);  // Latest SDK 2
    // Confirms that index 1 of the combo box really means SDK 2, so reordered entries fail here
    // and not later in the download.
    QVERIFY(tab.job_from_form().network_info_source ==
            tandrel::station::NetworkInfoSource::LATEST_SDK2);
    QSignalSpy running(&tab, &StationTab::running_changed);
    auto* start = child<QPushButton>(tab, "stationStartButton");
    auto* bar = child<QProgressBar>(tab, "stationDownloadProgress");

    // Stop while the body is held back: the download ends, nothing is left, no unit touched.
    start->click();
    // The station counts as running from the click on, while the file is still being fetched.
    QVERIFY(tab.running());
    QCOMPARE(start->text(), QString("Stop"));
    // isHidden() is used here and not isVisible(): the tab itself is not shown in this test, so
    // isVisible() would be false for every child, whatever the tab had done with it.
    QVERIFY(!bar->isHidden());
    // The server holds the body back after 1000 bytes, and 1000 * 100 / 20480 is 4 in integer
    // arithmetic, so the bar has to stand at 4 percent before Stop is pressed.
    QTRY_COMPARE_WITH_TIMEOUT(bar->value(), 1000 * 100 / served.size(), 10000);
    start->click();
    QVERIFY(!tab.running());
    QVERIFY(bar->isHidden());
    QCOMPARE(running.size(), 2);
    QCOMPARE(running.at(1).at(0).toBool(), false);
    QCOMPARE(downloads_left(_dir), 0);
    QVERIFY(unit.received().empty());
    QVERIFY(tab.findChild<QWidget*>("stationTile_4_2_1") == nullptr);
    // Released after the checks above, so the cancel is tested with the response still held.
    server.release();

    // Served whole: downloaded once, then programmed into the unit; Stop removes the file.
    server.route("/n2/ModuleNetworkConfig", tandrel::test::Route::ok(served));
    start->click();
    QTRY_VERIFY_WITH_TIMEOUT(tab.findChild<QWidget*>("stationTile_4_2_1") != nullptr, 10000);
    QWidget* tile = child<QWidget>(tab, "stationTile_4_2_1");
    QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(*tile, "verdict")->text(), QString("PASS"), 30000);
    QVERIFY(bar->isHidden());
    // Two signals came from the cancelled run and one from this start. The change from downloading
    // to programming must not add another.
    QCOMPARE(running.size(), 3);  // the download and the station are one run
    // The file stays while the station runs, since units plugged in later need it too; the Stop
    // below removes it.
    QCOMPARE(downloads_left(_dir), 1);
    start->click();
    QVERIFY(!tab.running());
    QCOMPARE(downloads_left(_dir), 0);
    const auto images = unit.received();
    QCOMPARE(images.size(), std::size_t(1));
    QVERIFY(images[0] == served.toStdString());
    // One request from the cancelled run and one from the completed run; a third would mean that a
    // run had downloaded the file twice.
    QCOMPARE(server.requests_for("/n2/ModuleNetworkConfig").size(), std::size_t(2));
}

void StationTabTest::closing_while_programming_keeps_the_record_and_unrecorded_runs_show() {
    tandrel::test::write_file(_dir.file("big.bin"), std::string(200000, 'B'));
    tandrel::station::StationOptions options;
    options.poll = std::chrono::milliseconds(50);
    options.unit.units_root = _dir.file("data");
    const QString history_file = QString::fromStdString(_dir.file("history-close.sqlite3"));
    {
        // At 115200 baud and ten bits per byte, 200000 bytes take about 17 seconds, which leaves
        // time to delete the tab in the middle of the transfer. The fixed id lets the record be
        // matched to this unit.
        SimUnit slow(_dir, SimUnit::Kind::KIT, "4-3.1", {"--baud", "115200", "--id", "00000000d1"});
        // On the heap so that it can be destroyed at a chosen moment, while the unit is still
        // plugged in.
        auto* tab = new StationTab;
        tab->set_station_options(options);
        tab->set_history_file(history_file);
        child<QLineEdit>(*tab, "stationSystemImageEdit")
            ->setText(QString::fromStdString(_dir.file("big.bin")));
        child<QPushButton>(*tab, "stationStartButton")->click();
        QTRY_VERIFY_WITH_TIMEOUT(tab->findChild<QWidget*>("stationTile_4_3_1") != nullptr, 10000);
        QWidget* tile = child<QWidget>(*tab, "stationTile_4_3_1");
        // Progress above 0 proves that programming has begun; a tab deleted earlier might have no
        // run to record.
        QTRY_VERIFY_WITH_TIMEOUT(child<QProgressBar>(*tile, "progress")->value() > 0, 30000);
        delete tab;  // the window closes while the unit is programmed
    }
    // The station recorded the run it had started, though the tab never saw its result.
    {
        // Read straight after the delete, without waiting: the record must be written by the time
        // the tab's destructor returns.
        auto store = tandrel::history::HistoryStore::open_local(history_file);
        const auto runs = store->list_runs({}, 10);
        QCOMPARE(runs.size(), std::size_t(1));
        QCOMPARE(runs[0].result, QString("cancelled"));
        QCOMPARE(runs[0].module_id, QString("00000000d1"));
        QCOMPARE(runs[0].slot, QString("4-3.1"));
    }

    // A history that cannot be written: the unit passes, the tile and the counters say the run
    // is not recorded.
    const QString blocked = QString::fromStdString(_dir.file("blocked.sqlite3"));
    // Makes a directory at the path of the history file. SQLite cannot open a directory as a
    // database, so recording fails while programming is unaffected.
    QVERIFY(QDir().mkpath(blocked));
    tandrel::test::write_file(_dir.file("small.bin"), std::string(2000, 'S'));
    SimUnit unit(_dir, SimUnit::Kind::KIT, "4-3.2");
    StationTab tab;
    tab.set_station_options(options);
    tab.set_history_file(blocked);
    child<QLineEdit>(tab, "stationSystemImageEdit")
        ->setText(QString::fromStdString(_dir.file("small.bin")));
    child<QPushButton>(tab, "stationStartButton")->click();
    QTRY_VERIFY_WITH_TIMEOUT(tab.findChild<QWidget*>("stationTile_4_3_2") != nullptr, 10000);
    QWidget* tile = child<QWidget>(tab, "stationTile_4_3_2");
    QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(*tile, "verdict")->text(), QString("PASS"), 30000);
    // Waited for separately, because the note about the record may appear later than the verdict.
    QTRY_VERIFY_WITH_TIMEOUT(!child<QLabel>(*tile, "record")->isHidden(), 30000);
    QVERIFY(child<QLabel>(*tile, "record")->text().startsWith("NOT RECORDED: "));
    QCOMPARE(child<QLabel>(tab, "stationUnrecordedLabel")->text(), QString("Not recorded: 1"));
    QVERIFY(!child<QLabel>(tab, "stationUnrecordedLabel")->isHidden());
    tab.stop();
}

// No history file or station options are set here. The simulated units of the other tests were
// local to them and are gone, so the station finds nothing to program and only the enabling of the
// window's parts is tested.
void StationTabTest::window_hosts_the_tab_and_stands_aside() {
    tandrel::app::MainWindow w;
    auto* tabs = child<QTabWidget>(w, "tabWidget");
    auto* tab = child<StationTab>(w, "tabStation");
    QCOMPARE(tabs->tabText(tabs->indexOf(tab)), QString("Station"));
    QVERIFY(child<QGroupBox>(w, "groupBoxConnection")->isEnabled());
    QVERIFY(child<QWidget>(w, "tabUpdate")->isEnabled());
    tab->start();  // no units plugged in: it simply waits for them
    QVERIFY(tab->running());
    QVERIFY(!child<QGroupBox>(w, "groupBoxConnection")->isEnabled());
    QVERIFY(!child<QWidget>(w, "tabUpdate")->isEnabled());
    tab->stop();
    QVERIFY(child<QGroupBox>(w, "groupBoxConnection")->isEnabled());
    QVERIFY(child<QWidget>(w, "tabUpdate")->isEnabled());
}

void StationTabTest::an_opened_job_with_a_check_shows_the_firmware_version() {
    tandrel::test::write_file(_dir.file("check-app.bin"), std::string(3000, 'A'));
    // The job names its application without a folder, so the file is looked up beside the job. The
    // "version" group of the pattern captures digits and dots: from "app v3.1.0 up" it takes
    // 3.1.0, which the tile then shows as "running version 3.1.0".
    tandrel::test::write_file(
        _dir.file("check.json"),
        R"j({"name": "checked", "user_app": "check-app.bin", "boot": true,
             "expect": {"pattern": "app v(?<version>[0-9.]+) up", "within_s": 5}})j");
    SimUnit good(_dir, SimUnit::Kind::KIT, "4-4.1", {"--app-text", "app v3.1.0 up {n}"});
    // This unit takes the image but prints nothing after the boot, so its check fails once the 5
    // seconds of within_s have passed.
    SimUnit silent(_dir, SimUnit::Kind::KIT, "4-4.2", {"--app-never-starts"});
    StationTab tab;
    tandrel::station::StationOptions options;
    options.poll = std::chrono::milliseconds(50);
    options.unit.units_root = _dir.file("data");
    tab.set_station_options(options);
    tab.set_history_file(QString::fromStdString(_dir.file("history-check.sqlite3")));
    QVERIFY(tab.open_job(QString::fromStdString(_dir.file("check.json"))));
    // The tab has no field for the check; the job it runs (and saves) still has it.
    QVERIFY(tab.job_from_form().expect.has_value());
    child<QPushButton>(tab, "stationStartButton")->click();
    // Waits for the tile of the second slot before either tile is fetched with child, which would
    // end the run if one were missing.
    QTRY_VERIFY_WITH_TIMEOUT(tab.findChild<QWidget*>("stationTile_4_4_2") != nullptr, 10000);
    QWidget* tile = child<QWidget>(tab, "stationTile_4_4_1");
    QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(*tile, "verdict")->text(), QString("PASS"), 30000);
    QCOMPARE(child<QLabel>(*tile, "step")->text(), QString("running version 3.1.0"));
    QWidget* bad = child<QWidget>(tab, "stationTile_4_4_2");
    QTRY_COMPARE_WITH_TIMEOUT(child<QLabel>(*bad, "verdict")->text(), QString("FAIL"), 30000);
    QCOMPARE(child<QLabel>(*bad, "step")->text(),
             QString("check: the module printed nothing after the boot"));
    child<QPushButton>(tab, "stationStartButton")->click();
    QVERIFY(!tab.running());
}

QTEST_MAIN(StationTabTest)
#include "station_tab_test.moc"
