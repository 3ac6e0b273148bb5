// The main window shell, constructed directly: construction, settings, the activity console,
// the device list, live discovery against simulated modules, activity export and closing.
#include <signal.h>
#include <sys/resource.h>

#include <memory>
#include <optional>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include "app/background_processes/usb_detector_worker.h"
#include "app/history/history_tab.h"
#include "app/logs_tab/logs_tab_controller.h"
#include "app/shell/activity_file.h"
#include "app/shell/main_window.h"
#include "sim/sim_process.h"
#include "tests/app/support/file_dialog.h"
#include "ui_main.h"

using namespace tandrel::app;

namespace {

// Matches the whole prefix of 27 characters, the tab included, so cutting off the matched length
// leaves just the logged text. The zone is matched literally, so the tests must run in a time zone
// abbreviated AEST.
const QRegularExpression STAMP(QStringLiteral(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d AEST\]\t)"));

// Splitting keeps empty parts, so text that ends in a line feed yields one more, empty entry:
// "a\nb\n" gives three. The line counts in the tests rely on this.
QStringList console_lines(MainWindow& w) {
    return w._ui->activityConsole->toPlainText().split(QLatin1Char('\n'));
}

// The line without its time stamp; fails the test when the stamp is missing.
QString unstamped(const QString& line) {
    auto m = STAMP.match(line);
    // A plain helper cannot abort the calling test, so it returns a marker that equals no expected
    // text. The caller's QCOMPARE then fails and prints the offending line.
    if (!m.hasMatch()) return QStringLiteral("<no stamp: ") + line + QLatin1Char('>');
    return line.mid(m.capturedLength());
}

// Equal advances of a narrow letter, a wide one and a digit: what lines columns up on screen.
// Qt's fixedPitch() follows fontconfig's spacing flag instead, which some monospaced fonts (Noto
// Sans Mono) do not set.
bool monospaced(const QFont& font) {
    const QFontMetrics m(font);
    const int i = m.horizontalAdvance(QLatin1Char('i'));
    // The check for a positive advance keeps a font without usable metrics, where all three widths
    // are 0, from passing as monospaced.
    return i > 0 && i == m.horizontalAdvance(QLatin1Char('W')) &&
           i == m.horizontalAdvance(QLatin1Char('0'));
}

// Tells a machine that has no suitable font from a window that picked the wrong one. The size 11
// is the one the consoles are expected to use, so both checks measure alike.
bool any_monospaced_family() {
    for (const QString& family : QFontDatabase::families()) {
        if (monospaced(QFont(family, 11))) return true;
    }
    return false;
}

// A file that cannot be opened gives a marker instead of an empty string, so a failed comparison
// shows whether the file was unreadable or merely empty.
QString read_text(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll())
                                       : QStringLiteral("<unreadable>");
}

// Builds the path through ActivityFile itself, so tests can prepare or replace today's file before
// a window exists without repeating the naming rule.
QString todays_activity_file() {
    return ActivityFile(ActivityFile::default_folder()).path_for(QDate::currentDate());
}

// The positions match the combo box indexes. A separator counts as an item with empty text, so one
// device gives three entries: "Auto", "" and "port: name".
QStringList combo_items(MainWindow& w) {
    QStringList items;
    for (int i = 0; i < w._ui->comboBoxSerialDevice->count(); ++i) {
        items.append(w._ui->comboBoxSerialDevice->itemText(i));
    }
    return items;
}

// Builds one port's entry as discovery would deliver it. Passing a default QJsonValue() as the
// chip gives JSON null, which the tests use for an unknown device.
QJsonObject detail(const QString& name, const QJsonValue& chip) {
    return QJsonObject{{"DisplayName", name},
                       {"ChipType", chip},
                       {"VID", QJsonValue::Null},
                       {"PID", QJsonValue::Null},
                       {"interfaceNum", QJsonValue::Null}};
}

// Answers the next modal dialog of type T with `act` once it shows; a test never hangs on a box.
template <typename T, typename Act>
void answer_modal(QObject* owner, Act act) {
    // Call this before the statement that opens the dialog: that statement blocks, and the timer
    // fires from the dialog's own event loop. If no dialog of type T ever shows, the timer polls
    // on until its owner is destroyed.
    auto* poll = new QTimer(owner);
    // Both captures are copies, because this function has returned by the time the timer fires.
    // Using the owner as context drops the connection when the owner is destroyed.
    QObject::connect(poll, &QTimer::timeout, owner, [poll, act] {
        if (auto* dlg = qobject_cast<T*>(QApplication::activeModalWidget())) {
            // The timer stops before the answer runs, since the answer may spin an event loop in
            // which the same dialog would be answered twice. It is deleted later because this code
            // runs inside its own signal.
            poll->stop();
            poll->deleteLater();
            act(dlg);
        }
    });
    poll->start(10);
}

}  // namespace

// Qt Test runs initTestCase once, then init before every test and every data row. A slot ending in
// _data supplies the rows for the slot it is named after. Each test builds its own window and
// inspects its members directly, so what carries over between tests lies outside the window: the
// settings store, the activity file and the simulated port folder.
class ShellWindowTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void init();
    void construction_effects();
    void history_tab_is_there_when_opened();
    void title_from_version_files_data();
    void title_from_version_files();
    void first_run_defaults();
    void settings_round_trip_through_close();
    void corrupt_settings_give_defaults();
    void activity_log_continues_and_stamps_lines();
    void activity_log_drops_carriage_returns();
    void activity_log_gives_no_stamp_only_lines_data();
    void activity_log_gives_no_stamp_only_lines();
    void console_lines_of_a_connect_and_an_update_start_where_they_should();
    void activity_console_keeps_a_bounded_number_of_lines();
    void activity_file_session_starts_on_a_line_of_its_own();
    void activity_file_failure_is_said_and_writing_resumes();
    void unsavable_settings_are_said_in_the_window();
    void activity_log_without_echo_leaves_status_bar();
    void activity_log_echo_is_bounded();
    void activity_log_goes_to_daily_file();
    void device_list_rule_data();
    void device_list_rule();
    void device_list_keeps_selection_when_unchanged();
    void device_list_ignores_malformed_discovery();
    void discovery_follows_simulators_plugging_in_and_out();
    void export_writes_console();
    void export_reports_full_disk();
    void close_during_discovery_waits_for_it();
    void sigterm_closes_window_normally();

  private:
    // The windows find this folder through the environment and the simulators get it as an
    // argument, so both sides meet here. It lives as long as the test object and is deleted with
    // it.
    QTemporaryDir _ports;
    std::optional<QString> _cwd;
};

// The variable is set for the whole process before any window exists. Programs started from here
// inherit it too.
void ShellWindowTest::initTestCase() {
    QVERIFY(_ports.isValid());
    // Only simulated ports, registered in a folder of this test.
    qputenv("TANDREL_VIRTUAL_PORTS", _ports.path().toUtf8());
}

void ShellWindowTest::init() {
    // Closing a window stores its settings, so without this reset the values of one test would
    // become the starting state of the next. The two names must stay those the window uses.
    QSettings(QStringLiteral("Zentrik"), QStringLiteral("Tandrel")).clear();
    QSettings(QStringLiteral("Zentrik"), QStringLiteral("Tandrel")).sync();
}

// Nothing here returns to the event loop between construction and the checks, so they see what the
// constructor alone produced. That is why the device list is expected to hold only "Auto".
void ShellWindowTest::construction_effects() {
    MainWindow w;
    QCOMPARE(w.windowTitle(), QStringLiteral("Zentrik Tandrel"));
    const QStringList lines = console_lines(w);
    QCOMPARE(lines.size(), 2);  // "Tandrel ready\n" leaves an empty last line
    QCOMPARE(unstamped(lines[0]), QStringLiteral("Tandrel ready"));
    // The status bar gets the text as logged: no time stamp, and the line feed still at its end.
    QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("Tandrel ready\n"));

    QStringList modes;
    for (int i = 0; i < w._ui->networkInfoModeComboBox->count(); ++i) {
        modes << w._ui->networkInfoModeComboBox->itemText(i);
    }
    QCOMPARE(modes, (QStringList{"Update Latest SDK 2", "Update Latest SDK 1 (Legacy)",
                                 "Skip Update", "Manual"}));
    QCOMPARE(combo_items(w), QStringList{"Auto"});
    // "Auto" has an entry in both the key list and the detail map, so the first item can be looked
    // up in the same way as a real port.
    QCOMPARE(w._connected_device_list.size(), 1);
    QCOMPARE(w._connected_device_map.value("Auto").value("ChipType").toString(), "Module");
    QCOMPARE(w._ui->activityConsole->font().pointSize(), 11);
    QCOMPARE(w._ui->consoleSerial->font().pointSize(), 11);
    if (!monospaced(w._ui->activityConsole->font())) {
        // Skipping is right only when no installed family could pass; otherwise the window's
        // choice is at fault and the test fails. A skip leaves the test here, so the checks below
        // do not run.
        if (!any_monospaced_family()) QSKIP("no monospaced font is installed on this machine");
        QFAIL(qPrintable("the console font is not monospaced: " +
                         QFontInfo(w._ui->activityConsole->font()).family()));
    }
    QVERIFY(w.logs_tab().logMenuActionLoadFile);
    QCOMPARE(w.session().chip_type(), QStringLiteral("Module"));
    QCOMPARE(w.session().state(), UiState::DISCONNECTED);
    QCOMPARE(w._ui->tabWidget->currentIndex(), 0);
    QCOMPARE(w._ui->updateFieldsStack->currentIndex(), 0);
    // Equal minimum and maximum widths pin the button at 320 pixels whatever its text or the
    // window size.
    QCOMPARE(w._ui->btnUpdate->minimumWidth(), 320);
    QCOMPARE(w._ui->btnUpdate->maximumWidth(), 320);
}

void ShellWindowTest::history_tab_is_there_when_opened() {
    MainWindow w;
    // The window must be shown, because isVisible() further down is true only when all parents are
    // visible as well.
    w.show();
    int index = -1;
    // The tab is found by its label, so adding a tab before it does not break the test. The index
    // stays -1 if there is none.
    for (int i = 0; i < w._ui->tabWidget->count(); ++i) {
        if (w._ui->tabWidget->tabText(i) == QStringLiteral("History")) index = i;
    }
    QVERIFY(index >= 0);
    QCOMPARE(w._ui->tabWidget->tabText(index + 1), QStringLiteral("Activity"));
    w._ui->tabWidget->setCurrentIndex(index);
    // findChild looks at descendants only, so the view has to sit inside the tab page and not be
    // the page itself.
    auto* history = w._ui->tabWidget->widget(index)->findChild<HistoryTab*>();
    QVERIFY(history);
    QVERIFY(history->isVisible());
    QVERIFY(history->model());
    // Leaving and coming back shows the same view, not a second one.
    w._ui->tabWidget->setCurrentIndex(0);
    w._ui->tabWidget->setCurrentIndex(index);
    QCOMPARE(w._ui->tabWidget->widget(index)->findChildren<HistoryTab*>().size(), 1);
}

// A null QString means that the file is not created at all, unlike an empty one. The "both" row
// ends its texts with spaces and line ends to require trimming, and the other rows show that one
// file alone leaves the plain title.
void ShellWindowTest::title_from_version_files_data() {
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("hash");
    QTest::addColumn<QString>("title");
    QTest::newRow("both") << "1.2.3\n"
                          << "a1b2c3d  \r\n"
                          << "Zentrik Tandrel  (1.2.3-a1b2c3d)";
    QTest::newRow("no hash file") << "1.2.3\n" << QString() << "Zentrik Tandrel";
    QTest::newRow("no version file") << QString() << "a1b2c3d"
                                     << "Zentrik Tandrel";
}

void ShellWindowTest::title_from_version_files() {
    QFETCH(QString, version);
    QFETCH(QString, hash);
    QFETCH(QString, title);
    // The test binary has no data folder, so the files are looked up in the working folder.
    QTemporaryDir dir;
    // Writes one file, or none for a null text. A failed QVERIFY in here marks the test as failed
    // but returns only from the lambda.
    auto put = [&](const char* name, const QString& text) {
        if (text.isNull()) return;
        QFile f(dir.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text.toUtf8());
    };
    put("VERSION", version);
    put("VERSION.hash", hash);
    // The working folder belongs to the whole process. It is put back right after construction,
    // before a comparison can leave the test early, so the title has to be settled inside the
    // constructor.
    const QString old = QDir::currentPath();
    QDir::setCurrent(dir.path());
    MainWindow w;
    QDir::setCurrent(old);
    QCOMPARE(w.windowTitle(), title);
}

void ShellWindowTest::first_run_defaults() {
    MainWindow w;
    // This needs a screen with room for the default geometry: 200 + 1200 makes 1400 pixels across
    // and 200 + 700 makes 900 down, plus the frame. On a smaller one the window is fitted to the
    // screen.
    QCOMPARE(w.size(), QSize(1200, 700));
    QCOMPARE(w.pos(), QPoint(200, 200));
    QCOMPARE(w._ui->networkInfoModeComboBox->currentText(), QStringLiteral("Update Latest SDK 2"));
    QVERIFY(!w._ui->checkBoxAutoBoot->isChecked());
    QCOMPARE(w._last_browsed_path, QDir::homePath());
    QVERIFY(w._ui->lineEditSystemImage->text().isEmpty());
}

void ShellWindowTest::settings_round_trip_through_close() {
    {
        MainWindow w;
        w.resize(1000, 640);
        w.move(120, 90);
        // The comma is deliberate: in the INI format a bare comma separates list items, so the
        // path comes back whole only if it is stored quoted.
        w._ui->lineEditSystemImage->setText("/data/sys, v2.bin");
        w._ui->lineEditUserApp->setText("/data/app.bin");
        w._ui->lineEditBLEImage->setText("/data/ble.bin");
        w._ui->lineEditNetworkUpdate->setText("/data/net.bin");
        w._ui->networkInfoModeComboBox->setCurrentIndex(2);
        w._ui->checkBoxAutoBoot->setChecked(true);
        w._ui->checkBoxAutoPurge->setChecked(true);
        // This check box is reached by its object name and not through _ui, so renaming the object
        // breaks the lookup.
        w.findChild<QCheckBox*>("checkBoxReconnectAutomatically")->setChecked(true);
        w._last_browsed_path = "/data";
        // Closing is what stores the values. The scope then ends, so the second window can only
        // get them from the store.
        QVERIFY(w.close());
    }
    QSettings store(QStringLiteral("Zentrik"), QStringLiteral("Tandrel"));
    // Eleven values were set above: size, position, four image paths, the mode, three check boxes
    // and the last browsed folder. A new stored setting changes this number.
    QCOMPARE(store.allKeys().size(), 11);
    MainWindow w;
    QCOMPARE(w.size(), QSize(1000, 640));
    QCOMPARE(w.pos(), QPoint(120, 90));
    QCOMPARE(w._ui->lineEditSystemImage->text(), QStringLiteral("/data/sys, v2.bin"));
    QCOMPARE(w._ui->lineEditUserApp->text(), QStringLiteral("/data/app.bin"));
    QCOMPARE(w._ui->lineEditBLEImage->text(), QStringLiteral("/data/ble.bin"));
    // Kept with the other paths, so "Manual" after a restart still has its file.
    QCOMPARE(w._ui->lineEditNetworkUpdate->text(), QStringLiteral("/data/net.bin"));
    QCOMPARE(w._ui->networkInfoModeComboBox->currentIndex(), 2);
    QVERIFY(w._ui->checkBoxAutoBoot->isChecked());
    QVERIFY(w._ui->checkBoxAutoPurge->isChecked());
    QVERIFY(w.findChild<QCheckBox*>("checkBoxReconnectAutomatically")->isChecked());
    QCOMPARE(w._last_browsed_path, QStringLiteral("/data"));
}

void ShellWindowTest::corrupt_settings_give_defaults() {
    {
        // The inner scope destroys this object, which writes its values out before the window
        // reads them.
        QSettings store(QStringLiteral("Zentrik"), QStringLiteral("Tandrel"));
        store.setValue("size", QSize(0, 0));
        store.setValue("position", QPoint(-50000, 70000));
        // The combo box has four entries, so valid indexes run from 0 to 3; 9 has to fall back to
        // 0.
        store.setValue("networkinfo_load_mode", 9);
        // A plain QVariant conversion turns any text other than an empty one, "0" or "false" into
        // true. "perhaps" would tick the box unless the value is checked first.
        store.setValue("auto_boot_after_program", "perhaps");
        // A path containing unquoted commas reads back as a list like this one. It must give an
        // empty field, not one of its parts.
        store.setValue("path_sys_img", QStringList{"a", "b"});
    }
    MainWindow w;
    QCOMPARE(w.size(), QSize(1200, 700));
    QCOMPARE(w.pos(), QPoint(200, 200));
    QCOMPARE(w._ui->networkInfoModeComboBox->currentIndex(), 0);
    QVERIFY(!w._ui->checkBoxAutoBoot->isChecked());
    QVERIFY(w._ui->lineEditSystemImage->text().isEmpty());
}

void ShellWindowTest::activity_log_continues_and_stamps_lines() {
    MainWindow w;
    w.activity_clear();
    // "a" leaves its line open, "b\n" continues and ends it without a second stamp, and "c" opens
    // a new stamped line. The console therefore holds two lines, "ab" and "c".
    w.activity_log("a");
    w.activity_log("b\n");
    // Text with a line feed replaces the message instead of joining it: the bar shows "b\n" while
    // the console line reads "ab".
    QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("b\n"));
    w.activity_log("c");
    const QStringList lines = console_lines(w);
    QCOMPARE(lines.size(), 2);
    QCOMPARE(unstamped(lines[0]), QStringLiteral("ab"));
    QCOMPARE(unstamped(lines[1]), QStringLiteral("c"));
    // Fragments without a line feed accumulate in the status bar.
    w.statusBar()->clearMessage();
    w.activity_log("Please connect ");
    w.activity_log(".");
    w.activity_log(".");
    QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("Please connect .."));
}

void ShellWindowTest::activity_log_drops_carriage_returns() {
    MainWindow w;
    w.activity_clear();
    // Only the line feeds count as line ends, so this gives "x", "y" and an empty last line. That
    // last line has no stamp yet, because a stamp comes with the first text of a line.
    w.activity_log("x\r\ny\n");
    const QStringList lines = console_lines(w);
    QCOMPARE(lines.size(), 3);
    QCOMPARE(unstamped(lines[0]), QStringLiteral("x"));
    QCOMPARE(unstamped(lines[1]), QStringLiteral("y"));
    QVERIFY(lines[2].isEmpty());
    QVERIFY(!w._ui->activityConsole->toPlainText().contains('\r'));
}

// A line feed ends a line that has text and adds nothing at the start of one. So "a" then "\nb"
// gives two lines, while "a\n" then "\n" still gives one. An empty last entry stands for the
// position after a final line feed.
void ShellWindowTest::activity_log_gives_no_stamp_only_lines_data() {
    QTest::addColumn<QStringList>("pieces");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("leading line feed") << QStringList{"\nnext"} << QStringList{"next"};
    QTest::newRow("line feed ending a line") << QStringList{"a", "\nb"} << QStringList{"a", "b"};
    QTest::newRow("lone line feed at a line start")
        << QStringList{"a\n", "\n", "b\n"} << QStringList{"a", "b", ""};
    QTest::newRow("blank line inside") << QStringList{"a\n\nb\n"} << QStringList{"a", "b", ""};
}

void ShellWindowTest::activity_log_gives_no_stamp_only_lines() {
    QFETCH(QStringList, pieces);
    QFETCH(QStringList, lines);
    MainWindow w;
    w.activity_clear();
    for (const QString& piece : pieces) w.activity_log(piece);
    QStringList got;
    // Empty lines pass through, since unstamped() would turn them into its marker. A line holding
    // only a stamp would appear as an extra "": a leading line feed would give "" and "next"
    // instead of "next".
    for (const QString& line : console_lines(w)) got << (line.isEmpty() ? line : unstamped(line));
    QCOMPARE(got, lines);
}

// Plays the messages of a connection, an update and an error in order. The senders place line
// feeds differently, some before and some after their text, and the console must still show no
// blank or wrongly joined lines.
void ShellWindowTest::console_lines_of_a_connect_and_an_update_start_where_they_should() {
    MainWindow w;
    w.activity_clear();
    w.activity_log("Attempting to connecting to Auto\n");
    w.connection_panel().worker_thread_port_found("Zentrik Module");
    QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("Connecting to Zentrik Module... \n"));
    // The previous message already ended its line, so this leading line feed adds no blank one.
    // "done" then continues the line, and the line feed before the next text ends it.
    w.connection_panel().worker_thread_update_console("\nProgramming a.bin (1K) ");
    w.connection_panel().worker_thread_update_console("done");
    w.connection_panel().worker_thread_update_console("\n==========Done==========\n");
    w.connection_panel().worker_thread_update_connection_msg("Please reset the device");
    w.connection_panel().worker_thread_update_connection_msg(".");
    w.connection_panel().worker_thread_update_connection_msg(".");
    // Has to be armed first, because show_error() blocks on its message box.
    answer_modal<QMessageBox>(&w, [](QMessageBox* box) { box->accept(); });
    // The dots before this left their line open, yet the error is expected on a line of its own.
    w.show_error("failed to connect to the board");
    QStringList got;
    for (const QString& line : console_lines(w)) got << (line.isEmpty() ? line : unstamped(line));
    QCOMPARE(got, (QStringList{"Attempting to connecting to Auto",
                               "Connecting to Zentrik Module... ", "Programming a.bin (1K) done",
                               "==========Done==========", "Please reset the device..",
                               "Error: failed to connect to the board", ""}));
}

void ShellWindowTest::activity_console_keeps_a_bounded_number_of_lines() {
    MainWindow w;
    // A hundred lines over the limit, so the console cannot pass without dropping old ones.
    const int total = MainWindow::ACTIVITY_MAX_LINES + 100;
    QString text;
    for (int i = 0; i < total; ++i) text += QStringLiteral("line %1\n").arg(i);
    w.activity_log(text, false);
    QTextDocument* document = w._ui->activityConsole->document();
    QVERIFY(document->blockCount() <= MainWindow::ACTIVITY_MAX_LINES);
    // The newest lines are the ones kept.
    const QString last = document->lastBlock().previous().text();
    QCOMPARE(unstamped(last), QStringLiteral("line %1").arg(total - 1));
}

void ShellWindowTest::activity_file_session_starts_on_a_line_of_its_own() {
    const QString path = todays_activity_file();
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    {
        // The previous session ended in the middle of a line (a hot-plug wait, then closed).
        QFile f(path);
        // Truncating removes what earlier tests wrote to the same daily file; init() resets only
        // the settings.
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("[earlier]\tPlease connect/reconnect the USB cable ...");
    }
    { MainWindow w; }
    const QStringList lines = read_text(path).split(QLatin1Char('\n'));
    QVERIFY2(lines.size() >= 2, qPrintable(lines.join('|')));
    QCOMPARE(lines[0], QStringLiteral("[earlier]\tPlease connect/reconnect the USB cable ..."));
    QCOMPARE(unstamped(lines[1]), QStringLiteral("Tandrel ready"));
}

void ShellWindowTest::activity_file_failure_is_said_and_writing_resumes() {
    const QString path = todays_activity_file();
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    // The link cannot be created while a file from an earlier test occupies the path.
    QFile::remove(path);
    // A full disk: the file opens, every write fails.
    QVERIFY(QFile::link(QStringLiteral("/dev/full"), path));
    // Declared before the window, so it runs after the window is gone, and also when a check
    // returns early. A link left behind would make the activity file fail in later tests.
    auto cleanup = qScopeGuard([&] { QFile::remove(path); });
    MainWindow w;
    QVERIFY(w._activity_file->failed());
    const QString said = QStringLiteral("The activity file ") + path + " cannot be written";
    QVERIFY2(w._ui->activityConsole->toPlainText().contains(said),
             qPrintable(w._ui->activityConsole->toPlainText()));
    auto* alert = w.findChild<QLabel*>(QStringLiteral("activityFileAlert"));
    // The window is never shown, so isVisible() would be false in any case. isVisibleTo() asks
    // whether the label would show along with the window.
    QVERIFY(alert && alert->isVisibleTo(&w));
    QVERIFY(alert->toolTip().contains(said));

    // Room again: the next line is written, and the console and status bar say so.
    QVERIFY(QFile::remove(path));
    // Writing resumes only if the path is opened afresh, since a handle still open on the removed
    // link would keep failing.
    w.activity_log("after the failure\n");
    QVERIFY(!w._activity_file->failed());
    QVERIFY(!alert->isVisibleTo(&w));
    QVERIFY(w.statusBar()->currentMessage().contains("is written again"));
    const QString text = read_text(path);
    // Without the multiline option ^ matches only at the start of the text, so this line must be
    // the first in the new file. Lines logged during the failure are not written afterwards.
    QVERIFY2(text.contains(QRegularExpression(R"(^\[[^\]]+AEST\]\tafter the failure\n)")),
             qPrintable(text));
    QVERIFY2(text.contains("is written again"), qPrintable(text));
}

void ShellWindowTest::unsavable_settings_are_said_in_the_window() {
    // QSettings can set its base folder but not report it. The store's file is
    // base/Zentrik/Tandrel.conf, so going up two folders gives the value to restore.
    const QString user_path =
        QFileInfo(QFileInfo(QSettings("Zentrik", "Tandrel").fileName()).absolutePath())
            .absolutePath();
    QTemporaryDir dir;
    // A file where the settings folder should be: not writable even for root.
    const QString blocker = dir.filePath("not-a-folder");
    {
        QFile f(blocker);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    // The new path applies only to QSettings objects created later, so this has to come before the
    // window is built.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, blocker);
    auto restore = qScopeGuard(
        [&] { QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, user_path); });
    MainWindow w;
    const QString said = QStringLiteral("Settings cannot be saved to ") + blocker;
    QVERIFY2(w._ui->activityConsole->toPlainText().contains(said),
             qPrintable(w._ui->activityConsole->toPlainText()));
    auto* alert = w.findChild<QLabel*>(QStringLiteral("settingsAlert"));
    QVERIFY(alert && alert->isVisibleTo(&w));
    // Closing tries again and says it again.
    w._ui->activityConsole->clear();
    w.close();
    // The console was emptied before closing, so the message found here must come from the second
    // attempt.
    QVERIFY(w._ui->activityConsole->toPlainText().contains(said));
}

void ShellWindowTest::activity_log_without_echo_leaves_status_bar() {
    MainWindow w;
    w.statusBar()->showMessage("kept");
    // A fragment and a text with line feeds are both tried, because the echo treats them
    // differently: one is appended, the other replaces the message.
    w.activity_log("quiet", false);
    w.activity_log(" more\nlines\n", false);
    QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("kept"));
}

void ShellWindowTest::activity_log_echo_is_bounded() {
    MainWindow w;
    w.activity_log("Please connect/reconnect the USB cable ");
    for (int i = 0; i < 5000; ++i) w.activity_log(".");
    // Without a bound the message would grow to 5039 characters: 39 for the text and 5000 dots.
    QVERIFY(w.statusBar()->currentMessage().size() <= 200);
    QVERIFY(w.statusBar()->currentMessage().endsWith("..."));
    // The console itself keeps everything.
    QVERIFY(w._ui->activityConsole->toPlainText().count('.') >= 5000);
}

void ShellWindowTest::activity_log_goes_to_daily_file() {
    QString path;
    {
        // The file is read while this window is still alive, so the text must have reached it
        // without help from a destructor.
        MainWindow w;
        w.activity_log("first part");
        w.activity_log(" and the rest\nsecond line\n");
        path = w._activity_file->path_for(QDate::currentDate());
        // Written as the console grows, not at exit: a crash keeps it.
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(f.readAll());
        // The pattern is tied to the end of the file but not to its start, since the ready line
        // and lines from earlier tests may come first. The two fragments must share one stamp.
        QVERIFY2(text.contains(QRegularExpression(
                     R"(AEST\]\tfirst part and the rest\n\[[^\]]+AEST\]\tsecond line\n$)")),
                 qPrintable(text));
    }
    // The run needs XDG_STATE_HOME set to a folder where the tests may write, as the default
    // activity folder lies below it.
    QVERIFY(path.startsWith(qEnvironmentVariable("XDG_STATE_HOME") + "/tandrel/activity-"));
}

void ShellWindowTest::device_list_rule_data() {
    QTest::addColumn<DeviceMap>("devices");
    QTest::addColumn<QStringList>("items");
    // The separator appears only with at least one port, so "Auto" stands alone here.
    QTest::newRow("no ports") << DeviceMap{} << QStringList{"Auto"};
    QTest::newRow("unknown port") << DeviceMap{{"/dev/ttyS0", detail("Unknown", QJsonValue())}}
                                  << QStringList{"Auto", "", "/dev/ttyS0: Unknown"};
    // The ports are deliberately out of alphabetical order: sorting would put /dev/ttyACM0 first,
    // but the order of discovery must be kept.
    QTest::newRow("discovery order")
        << DeviceMap{{"/dev/ttyUSB1", detail("Zentrik Module", "Module")},
                     {"/dev/ttyACM0", detail("Zentrik Corvane BLE Adapter", "BLE")}}
        << QStringList{"Auto", "", "/dev/ttyUSB1: Zentrik Module",
                       "/dev/ttyACM0: Zentrik Corvane BLE Adapter"};
}

void ShellWindowTest::device_list_rule() {
    QFETCH(DeviceMap, devices);
    QFETCH(QStringList, items);
    MainWindow w;
    w.setSerialDeviceList(devices);
    QCOMPARE(combo_items(w), items);
    QCOMPARE(w._ui->comboBoxSerialDevice->currentIndex(), 0);
    // Item i and entry i describe the same thing; the separator has no key.
    QCOMPARE(w._connected_device_list.size(), items.size());
    QCOMPARE(*w._connected_device_list[0], QStringLiteral("Auto"));
    for (int i = 1; i < items.size(); ++i) {
        const auto& key = w._connected_device_list[i];
        if (i == 1) {
            QVERIFY(!key);
            continue;
        }
        QVERIFY(key);
        QVERIFY(items[i].startsWith(*key + ": "));
        // "Auto" is item 0 and the separator item 1, so item 2 belongs to devices[0].
        QCOMPARE(w._connected_device_map.value(*key), devices[i - 2].detail);
    }
    // The one extra entry is "Auto"; the separator adds an item to the list but nothing to the
    // map.
    QCOMPARE(w._connected_device_map.size(), devices.size() + 1);
}

void ShellWindowTest::device_list_keeps_selection_when_unchanged() {
    MainWindow w;
    const DeviceMap two{{"/dev/a", detail("Zentrik Module", "Module")},
                        {"/dev/b", detail("Unknown", QJsonValue())}};
    w.setSerialDeviceList(two);
    // Index 3 is /dev/b: "Auto" is 0, the separator 1 and /dev/a 2.
    w._ui->comboBoxSerialDevice->setCurrentIndex(3);
    // Same ports and details in another order: nothing changed.
    w.setSerialDeviceList(DeviceMap{two[1], two[0]});
    QCOMPARE(w._ui->comboBoxSerialDevice->currentIndex(), 3);
    // Had the swapped order been applied, item 3 would now be /dev/a. The check shows that the
    // list was left alone, not just the index.
    QCOMPARE(combo_items(w)[3], QStringLiteral("/dev/b: Unknown"));
    // A changed detail rebuilds the list and selects "Auto".
    w.setSerialDeviceList(DeviceMap{two[0], {"/dev/b", detail("Zentrik Module", "Module")}});
    // After a rebuild an old index could point at a different device, so the selection goes back
    // to "Auto".
    QCOMPARE(w._ui->comboBoxSerialDevice->currentIndex(), 0);
    QCOMPARE(combo_items(w)[3], QStringLiteral("/dev/b: Zentrik Module"));
    // All ports gone: "Auto" alone, no separator.
    w.setSerialDeviceList({});
    QCOMPARE(combo_items(w), QStringList{"Auto"});
}

void ShellWindowTest::device_list_ignores_malformed_discovery() {
    MainWindow w;
    w.setSerialDeviceTxt(R"({"/dev/a": {"DisplayName": "Zentrik Module", "ChipType": "Module"}})");
    QCOMPARE(combo_items(w).size(), 3);
    // Text that does not parse must not count as "no ports found". That would leave one item,
    // while the three from before have to stay.
    w.setSerialDeviceTxt("{\"/dev/a\": [");
    QCOMPARE(combo_items(w).size(), 3);
}

void ShellWindowTest::discovery_follows_simulators_plugging_in_and_out() {
    MainWindow w;
    // Reads the combo box anew on each call, as the waits below call it repeatedly while the event
    // loop runs.
    auto has_item = [&](const QString& text) { return combo_items(w).contains(text); };
    auto kit = std::make_unique<tandrel::sim::SimProcess>(
        std::vector<std::string>{"--device", "kit"}, _ports.path().toStdString());
    const QString kit_port = QString::fromStdString(kit->port());
    // No Refresh press: the window notices the device by itself.
    QTRY_VERIFY_WITH_TIMEOUT(has_item(kit_port + ": Zentrik Module"), 15000);
    const int kit_index = combo_items(w).indexOf(kit_port + ": Zentrik Module");
    const QString tip =
        w._ui->comboBoxSerialDevice->itemData(kit_index, Qt::ToolTipRole).toString();
    QVERIFY2(tip.contains("1-1.2:1.0") && tip.contains("0403:6001"), qPrintable(tip));

    tandrel::sim::SimProcess corvane({"--device", "corvane"}, _ports.path().toStdString());
    const QString corvane_port = QString::fromStdString(corvane.port());
    QTRY_VERIFY_WITH_TIMEOUT(has_item(corvane_port + ": Zentrik Corvane Module"), 15000);
    // The first device must survive the arrival of the second, so a discovery may not replace the
    // list with newcomers only.
    QVERIFY(has_item(kit_port + ": Zentrik Module"));

    kit->stop();
    // Unplugging is noticed in the same unprompted way, and only the stopped device may disappear.
    QTRY_VERIFY_WITH_TIMEOUT(!has_item(kit_port + ": Zentrik Module"), 15000);
    QVERIFY(has_item(corvane_port + ": Zentrik Corvane Module"));
    QCOMPARE(w._ui->comboBoxSerialDevice->currentIndex(), 0);
}

void ShellWindowTest::export_writes_console() {
    MainWindow w;
    w.activity_log("line one\nline two\n");
    QTemporaryDir dir;
    const QString path = dir.filePath("activity.log");
    QString info, title;
    QStringList filters;
    // activity_save() blocks until both dialogs are answered, so the answers are arranged
    // beforehand. Capturing locals by reference works because they outlive that call.
    answer_modal<QFileDialog>(this, [&](QFileDialog* dlg) {
        title = dlg->windowTitle();
        filters = dlg->nameFilters();
        // Armed before the file dialog is accepted, because the message box opens inside
        // activity_save() once that dialog has closed.
        answer_modal<QMessageBox>(this, [&](QMessageBox* box) {
            info = box->windowTitle() + ": " + box->text();
            box->accept();
        });
        tandrel::test::select_file(dlg, path);
        // accept() is protected in QFileDialog, so it is called by name through the meta object.
        QMetaObject::invokeMethod(dlg, "accept");
    });
    // Taken before saving, since the export adds its own line to the console afterwards and that
    // line is not part of the file.
    const QString before = w._ui->activityConsole->toPlainText();
    w.activity_save();
    QCOMPARE(title, QStringLiteral("Export Activity Log As"));
    QCOMPARE(filters, (QStringList{"Text Log (*.log)", "Text Log (*.txt)"}));
    QCOMPARE(info, QStringLiteral("Info: activity.log saved successfully"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly | QIODevice::Text));
    QCOMPARE(QString::fromLocal8Bit(f.readAll()), before);
    QVERIFY(console_lines(w).last().isEmpty());
    QVERIFY(
        w._ui->activityConsole->toPlainText().contains("Activity log exported to: " + path + "\n"));
}

void ShellWindowTest::export_reports_full_disk() {
    MainWindow w;
    // More than the file-size limit below, so the data cannot all reach the disk.
    for (int i = 0; i < 50; ++i) w.activity_log("a line of activity to fill the disk\n", false);
    QTemporaryDir dir;
    const QString path = dir.filePath("full.log");
    QString error;
    // The limit and the signal setting apply to the whole process. SIGXFSZ must be ignored because
    // its default action ends the process, whereas an ignored signal lets the write return an
    // error.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, SIG_IGN);
    answer_modal<QFileDialog>(this, [&](QFileDialog* dlg) {
        // The old limit returns as soon as the box shows, so nothing after the failed save runs
        // under it. It is set again after activity_save() in case no box appeared.
        answer_modal<QMessageBox>(this, [&](QMessageBox* box) {
            ::setrlimit(RLIMIT_FSIZE, &old);
            error = box->windowTitle() + ": " + box->text();
            box->accept();
        });
        // Writes past 512 bytes fail with EFBIG, as on a full disk.
        rlimit small = old;
        // Only the soft limit is lowered. The hard limit stays, so an unprivileged process may
        // raise the soft one again.
        small.rlim_cur = 512;
        ::setrlimit(RLIMIT_FSIZE, &small);
        tandrel::test::select_file(dlg, path);
        QMetaObject::invokeMethod(dlg, "accept");
    });
    const QString before = w._ui->activityConsole->toPlainText();
    w.activity_save();
    ::setrlimit(RLIMIT_FSIZE, &old);
    QVERIFY2(error.startsWith("Error: Saving full.log failed:\n"), qPrintable(error));
    // Something must follow the fixed words, so the user also sees a reason for the failure.
    QVERIFY(error.size() > QStringLiteral("Error: Saving full.log failed:\n").size());
    QVERIFY(!QFile::exists(path));  // no half-written file left behind
    // A failed export adds no line to the console, unlike a successful one.
    QCOMPARE(w._ui->activityConsole->toPlainText(), before);
}

void ShellWindowTest::close_during_discovery_waits_for_it() {
    // How far discovery has come when the window closes varies from run to run, so twenty rounds
    // give different timings a chance to occur.
    for (int i = 0; i < 20; ++i) {
        auto w = std::make_unique<MainWindow>();
        w->show();
        QVERIFY(w->_usbDetectorWorker);  // the constructor's discovery
        QVERIFY(w->close());
        // Either state is fine after closing: the worker is already gone, or it is still there but
        // has finished.
        QVERIFY(!w->_usbDetectorWorker || w->_usbDetectorWorker->isFinished());
        w.reset();
    }
}

// Uses the real program in its own process, because the signal would otherwise hit the test
// itself. Its home, settings and state folders are all temporary, so it neither reads nor changes
// those of the other tests.
void ShellWindowTest::sigterm_closes_window_normally() {
    QTemporaryDir home;
    // Starting from the current environment passes on the simulated port folder set in
    // initTestCase().
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    env.insert("XDG_STATE_HOME", home.filePath("state"));
    QProcess app;
    app.setProcessEnvironment(env);
    app.start(QStringLiteral(TANDREL_APP_PATH), {});
    QVERIFY(app.waitForStarted());
    const QString activity = home.filePath("state/tandrel/activity-") +
                             QDate::currentDate().toString(Qt::ISODate) + ".log";
    // The window is up once its console has said it is ready.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(activity), 20000);
    ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
    QVERIFY(app.waitForFinished(20000));
    const QString err = QString::fromLocal8Bit(app.readAllStandardError());
    // A process ended by the signal itself would report CrashExit. A normal exit with code 0 means
    // that the program caught SIGTERM and left its event loop.
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 0);
    // Qt names QThread in its warning when a thread object is destroyed while still running, so
    // its absence shows that the threads had ended first.
    QVERIFY2(!err.contains("QThread"), qPrintable(err));
    QSettings saved(home.filePath("config/Zentrik/Tandrel.conf"), QSettings::IniFormat);
    // Settings are stored when the window closes, so finding the default size here shows that the
    // signal went through the ordinary close.
    QCOMPARE(saved.value("size").toSize(), QSize(1200, 700));
}

// Supplies main() with the application object the widgets need. The moc output is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(ShellWindowTest)
#include "shell_window_test.moc"
