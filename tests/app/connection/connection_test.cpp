// The connection panel in the window: the state table, Connect/Cancel/Disconnect against
// module_sim, lost connections, refused devices, the connection message rule, boot and output,
// and closing the window while the worker is busy.
#include <csignal>
#include <cstdlib>
#include <memory>

#include <sys/resource.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QtTest>

#include "app/background_processes/serial_worker.h"
#include "app/connection/connection_controller.h"
#include "app/connection/device_output.h"
#include "app/logs_tab/logs_tab_controller.h"
#include "app/shell/main_window.h"
#include "sim/sim_process.h"
#include "tests/app/support/window_driver.h"
#include "tests/support/process_runner.h"
#include "ui_main.h"

using tandrel::app::DeviceEntry;
using tandrel::app::DeviceMap;
using tandrel::app::MainWindow;
using tandrel::app::SerialWorker;
using tandrel::app::UiState;
using tandrel::sim::SimProcess;
using tandrel::test::TempDir;

// The tests share two temporary directories, but init() and cleanup() give each test and each data
// row a new window. Simulators create their ports in the directory the window lists, so starting a
// SimProcess plugs a device in, and stopping or destroying it unplugs the device.
class ConnectionPanelTest : public QObject {
    Q_OBJECT

  private:
    // The environment variables set in initTestCase() hold the paths of these two directories, so
    // they have to exist for as long as windows are being created.
    std::unique_ptr<TempDir> _ports;
    std::unique_ptr<TempDir> _sysfs;
    std::unique_ptr<MainWindow> _w;
    // Answers message boxes and records their titles and texts. An empty texts list is how a test
    // proves that no box came up.
    std::unique_ptr<tandrel::test::ModalAnswers> _boxes;

    // Needs a live window: it must not be called once _w has been reset.
    Ui_main& ui() { return *_w->_ui; }

    // Lists the port and selects it, as discovery and the user would.
    void select_port(const std::string& port, const char* display, const char* chip) {
        // A failed QVERIFY in a helper returns from the helper only; the calling test runs on with
        // the failure recorded. A null chip is passed on as a null QString, which stands for a
        // port whose chip type is not known.
        QVERIFY(tandrel::test::select_port(*_w, QString::fromStdString(port), display,
                                           chip ? QString(chip) : QString()));
    }

    // Presses Connect and waits for the worker to report back. The QTRY macro keeps the event loop
    // turning while it polls, which a plain sleep would not do, so queued signals from the worker
    // thread can reach the window.
    void connect_to(const SimProcess& sim) {
        QVERIFY(tandrel::test::press_connect(*_w, QString::fromStdString(sim.port())));
        QTRY_VERIFY_WITH_TIMEOUT(_w->session().state() == UiState::CONNECTED, 15000);
    }

  private slots:
    // Qt Test runs this once, before the first init(), so the variables are in place before any
    // window is built.
    void initTestCase() {
        _ports = std::make_unique<TempDir>();
        _sysfs = std::make_unique<TempDir>();
        // The window lists only the simulators this test plugs in.
        qputenv("TANDREL_VIRTUAL_PORTS", QByteArray::fromStdString(_ports->path()));
        qputenv("TANDREL_SYSFS_ROOT", QByteArray::fromStdString(_sysfs->path()));
    }

    void init() {
        // Created before the window, so that a box raised while the window is being built already
        // finds it there.
        _boxes = std::make_unique<tandrel::test::ModalAnswers>();
        _boxes->ok_to_questions = true;
        _w = std::make_unique<MainWindow>();
        _w->show();
        // A new window has a worker before anyone presses Connect. Several tests keep this pointer
        // to see whether the worker was replaced.
        QVERIFY(_w->session().worker() != nullptr);
    }

    // Runs after failed tests too, and after closeWhileBusy(), which has already reset _w; hence
    // the null check. The window is closed and destroyed before _boxes, so a box raised on the way
    // out can still be answered.
    void cleanup() {
        if (_w) _w->close();
        _w.reset();
        _boxes.reset();
    }

    // Every cell of the state table, for both chip types.
    void stateTable_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("chip");
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("buttonEnabled");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("deviceList");
        QTest::addColumn<bool>("update");
        QTest::addColumn<bool>("files");
        QTest::addColumn<bool>("boot");
        QTest::addColumn<bool>("logActions");
        QTest::addColumn<bool>("busy");
        // boot_module and logs_module give the value for a Module; for BLE the loop below turns
        // both into false.
        struct Row {
            UiState s;
            const char* button;
            bool enabled;
            const char* status;
            bool list, update, files, boot_module, logs_module, busy;
        };
        const Row rows[] = {
            {UiState::DISCONNECTED, "Connect", true, "Not Connected", true, false, true, false,
             false, false},
            {UiState::CONNECTING, "Cancel", true, "Connecting... ", false, false, true, false,
             false, false},
            {UiState::DISCONNECTING, "Cancel", false, "Disconnecting...", false, false, true, false,
             false, false},
            {UiState::CONNECTED, "Disconnect", true, "Connected - Ready", false, true, true, true,
             true, false},
            {UiState::PROGRAMMING, "Disconnect", true, "Connected - Update In Progress", false,
             false, false, false, false, false},
            {UiState::BOOTING, "Disconnect", true, "Connected - Device Running", false, false, true,
             false, false, false},
            {UiState::LOG_PROCESSING, "Disconnect", true, "Connected - Log Loading", false, false,
             true, false, false, true},
        };
        // Two chip types times seven states make 14 data rows. In CONNECTED, for example, the Boot
        // button is expected enabled for Module (true && true) and disabled for BLE (true &&
        // false).
        for (const char* chip_name : {"Module", "BLE"}) {
            const QString chip = QString::fromLatin1(chip_name);
            for (const Row& r : rows) {
                const bool module = chip == QLatin1String("Module");
                // The row name joins chip and state number. Names have to differ for a single row
                // to be picked on the command line.
                QTest::addRow("%s/%d", qPrintable(chip), static_cast<int>(r.s))
                    << static_cast<int>(r.s) << chip << QString(r.button) << r.enabled
                    << QString(r.status) << r.list << r.update << r.files
                    << (r.boot_module && module) << (r.logs_module && module) << r.busy;
            }
        }
    }

    void stateTable() {
        QFETCH(int, state);
        QFETCH(QString, chip);
        // DISCONNECTING keeps the text of the state before it: come from CONNECTING.
        _w->set_ui_state(UiState::CONNECTING);
        // These fields are filled and the progress bar shown first, so that the checks at the end
        // can tell a state that clears them from one that leaves them alone.
        ui().lineEditDeviceId->setText("id");
        ui().lineEditRegCode->setText("code");
        ui().lblModuleType->setText("type");
        ui().progressBarUserApp->setVisible(true);
        // Something to program, so Update Device follows the state alone.
        ui().lineEditBLEImage->setText("/images/ble.bin");
        _w->connection_panel().update_chip_type(chip);
        _w->set_ui_state(static_cast<UiState>(state));

        // QTEST compares with the named column of the current data row, so the columns not fetched
        // at the top are still checked.
        QTEST(ui().btnConnect->text(), "button");
        QTEST(ui().btnConnect->isEnabled(), "buttonEnabled");
        QTEST(ui().lblConnectionStatus->text(), "status");
        QTEST(ui().btnSerialPortsRefresh->isEnabled(), "deviceList");
        QTEST(ui().comboBoxSerialDevice->isEnabled(), "deviceList");
        QTEST(ui().btnUpdate->isEnabled(), "update");
        // The eight widgets follow one column. The casts give the braced list a single element
        // type; with mixed pointer types the loop would not compile.
        for (QWidget* w :
             {static_cast<QWidget*>(ui().lineEditUserApp),
              static_cast<QWidget*>(ui().lineEditNetworkUpdate),
              static_cast<QWidget*>(ui().lineEditSystemImage),
              static_cast<QWidget*>(ui().lineEditBLEImage), static_cast<QWidget*>(ui().btnUserApp),
              static_cast<QWidget*>(ui().btnNetworkUpdate),
              static_cast<QWidget*>(ui().btnSystemImage),
              static_cast<QWidget*>(ui().btnBLEImage)}) {
            QTEST(w->isEnabled(), "files");
        }
        QTEST(ui().btnBoot->isEnabled(), "boot");
        // Has no column because Clear stays enabled in all the states of the table.
        QVERIFY(ui().btnOutputClear->isEnabled());
        QTEST(_w->logs_tab().logMenuActionLoadDevice->isEnabled(), "logActions");
        QTEST(_w->logs_tab().logMenuActionPurge->isEnabled(), "logActions");
        // isHidden() looks at the widget's own flag. isVisible() would also be false whenever the
        // tab holding the indicator is not the current one, whatever the state.
        QTEST(!ui().logProgressIndicator->isHidden(), "busy");

        const bool ble = chip == QLatin1String("BLE");
        // The chip type picks the page. The other page gets an Ignored vertical policy because a
        // stacked layout otherwise takes the height of its tallest page, shown or not.
        QCOMPARE(ui().updateFieldsStack->currentWidget(),
                 ble ? ui().updateBLEFieldsPage : ui().updateModuleFieldsPage);
        QCOMPARE(ui().updateModuleFieldsPage->sizePolicy().verticalPolicy(),
                 ble ? QSizePolicy::Ignored : QSizePolicy::Expanding);
        QCOMPARE(ui().updateBLEFieldsPage->sizePolicy().verticalPolicy(),
                 ble ? QSizePolicy::Expanding : QSizePolicy::Ignored);

        // Of the seven states only DISCONNECTED wipes the device details and hides the progress
        // bar. DISCONNECTING still shows them.
        const bool disconnected = static_cast<UiState>(state) == UiState::DISCONNECTED;
        QCOMPARE(ui().lineEditDeviceId->text().isEmpty(), disconnected);
        QCOMPARE(ui().lineEditRegCode->text().isEmpty(), disconnected);
        QCOMPARE(ui().lblModuleType->text() == "N/A", disconnected);
        QCOMPARE(ui().progressBarUserApp->isHidden(), disconnected);
    }

    void connectThenDisconnect() {
        SimProcess sim({"--id", "0a1b2c3d4e"}, _ports->path());
        select_port(sim.port(), "Zentrik Module", "Module");
        QTest::mouseClick(ui().btnConnect, Qt::LeftButton);
        // No event loop runs between the click and this check, so the click handler itself has to
        // set CONNECTING; leaving it to a signal from the worker would fail here.
        QCOMPARE(_w->session().state(), UiState::CONNECTING);
        QCOMPARE(ui().btnConnect->text(), QString("Cancel"));
        QTRY_VERIFY_WITH_TIMEOUT(_w->session().state() == UiState::CONNECTED, 15000);
        QCOMPARE(ui().lblConnectionStatus->text(), QString("Connected - Ready"));
        QCOMPARE(ui().lineEditDeviceId->text(), QString("0a1b2c3d4e"));
        QCOMPARE(ui().lineEditRegCode->text(), QString("ZK7Q2M9D4X8B1N6V3C5T0W2H8"));
        QCOMPARE(ui().lblModuleType->text(), QString("Zentrik Module"));
        QVERIFY(ui().activityConsole->toPlainText().contains("Module ID: 0a1b2c3d4e\n"));

        QElapsedTimer click;
        click.start();
        QTest::mouseClick(ui().btnConnect, Qt::LeftButton);
        // The click returns at once; the window waits in DISCONNECTING for the thread's end.
        QVERIFY(click.elapsed() < 1000);
        QCOMPARE(_w->session().state(), UiState::DISCONNECTING);
        QTRY_VERIFY_WITH_TIMEOUT(_w->session().state() == UiState::DISCONNECTED, 2000);
        QCOMPARE(ui().lblConnectionStatus->text(), QString("Not Connected"));
        // A Disconnect by the user leaves the session without a worker. A lost connection behaves
        // differently: the next test expects a new one.
        QVERIFY(_w->session().worker() == nullptr);
        QVERIFY(ui().lineEditDeviceId->text().isEmpty());
        QVERIFY(_boxes->texts.isEmpty());
    }

    void lostConnectionThenConnectAgain() {
        auto sim = std::make_unique<SimProcess>(std::vector<std::string>{}, _ports->path());
        connect_to(*sim);
        // Kept for comparing addresses only. The worker may be gone after the connection is lost,
        // so it must not be dereferenced later.
        SerialWorker* first = _w->session().worker();
        // Read before the unplugging, because DISCONNECTED empties the field and the console line
        // below needs the ID.
        const QString id = ui().lineEditDeviceId->text();
        // Unplugging an idle unit is its normal end: a console line, no box.
        sim->stop();
        QTRY_VERIFY_WITH_TIMEOUT(_w->session().state() == UiState::DISCONNECTED, 5000);
        QCOMPARE(ui().lblConnectionStatus->text(), QString("Connection Lost"));
        // A fresh worker has already taken the place of the old one, which is what lets the next
        // Connect work without a new window.
        QVERIFY(_w->session().worker() != nullptr);
        QVERIFY(_w->session().worker() != first);
        QTest::qWait(200);  // a box would be up by now
        QVERIFY2(_boxes->texts.isEmpty(), qPrintable(_boxes->texts.join(" / ")));
        QVERIFY2(ui().activityConsole->toPlainText().contains("Unit " + id + " disconnected ("),
                 qPrintable(ui().activityConsole->toPlainText()));
        QVERIFY(!ui().activityConsole->toPlainText().contains("Error: "));
        // The status bar says the same as the panel, never "Connected".
        QVERIFY2(_w->statusBar()->currentMessage().startsWith("Connection Lost"),
                 qPrintable(_w->statusBar()->currentMessage()));

        // A different ID shows that the panel reads the new device and does not keep the text of
        // the first one.
        SimProcess second({"--id", "ffffffffff"}, _ports->path());
        connect_to(second);
        QCOMPARE(ui().lineEditDeviceId->text(), QString("ffffffffff"));
        // After a user Disconnect, a later lost connection still shows "Connection Lost".
        QTest::mouseClick(ui().btnConnect, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(_w->session().state() == UiState::DISCONNECTED, 2000);
        SimProcess third({}, _ports->path());
        connect_to(third);
        third.stop();
        QTRY_COMPARE_WITH_TIMEOUT(ui().lblConnectionStatus->text(), QString("Connection Lost"),
                                  5000);
    }

    void unknownChipTypeIsRefused() {
        SerialWorker* worker = _w->session().worker();
        // The null chip makes this an unknown device. Connect has to refuse it before the worker
        // is given anything to do, so no real serial port is needed.
        select_port("/dev/ttyS0", "Unknown", nullptr);
        QTest::mouseClick(ui().btnConnect, Qt::LeftButton);
        QCOMPARE(_w->session().state(), UiState::DISCONNECTED);
        QTRY_COMPARE(_boxes->texts.size(), 1);
        QVERIFY(_boxes->texts.front().contains("/dev/ttyS0"));
        // The user's words, not the library's.
        QVERIFY2(!_boxes->texts.front().contains("chip_type"), qPrintable(_boxes->texts.front()));
        QVERIFY(_boxes->texts.front().contains("Zentrik modules and BLE adapters"));
        // The refusal costs nothing: the same worker is still there and still idle in NOP, and the
        // button offers Connect again.
        QCOMPARE(_w->session().worker(), worker);
        QCOMPARE(worker->state(), SerialWorker::SerialState::NOP);
        QCOMPARE(ui().btnConnect->text(), QString("Connect"));
    }

    // Cancel while the worker waits for a device to be plugged in: the thread ends promptly,
    // quietly, as an end nobody asked for; but it is the user's choice, so "Reconnect
    // automatically" does not start the wait again.
    void cancelWhileWaitingForAuto_data() {
        // Both rows expect the same outcome; the option must make no difference after a cancel.
        QTest::addColumn<bool>("reconnect");
        QTest::newRow("reconnect off") << false;
        QTest::newRow("reconnect on") << true;
    }

    void cancelWhileWaitingForAuto() {
        QFETCH(bool, reconnect);
        _w->findChild<QCheckBox*>("checkBoxReconnectAutomatically")->setChecked(reconnect);
        // Index 0 is the Auto entry, which waits for a device instead of opening a given port.
        ui().comboBoxSerialDevice->setCurrentIndex(0);
        QTest::mouseClick(ui().btnConnect, Qt::LeftButton);
        QTRY_VERIFY(ui().lblConnectionStatus->text().startsWith(
            "Connecting... Please connect/reconnect the USB cable "));
        // The prompt itself ends in a blank, so two dots at the end mean that two progress
        // messages have been appended. By then the worker is inside its wait, which is the moment
        // the cancel has to interrupt.
        QTRY_VERIFY(ui().lblConnectionStatus->text().endsWith(".."));
        SerialWorker* first = _w->session().worker();
        QElapsedTimer t;
        t.start();
        QTest::mouseClick(ui().btnConnect, Qt::LeftButton);
        QCOMPARE(_w->session().state(), UiState::DISCONNECTING);
        // The macro gives up after 1500 ms; the elapsed check after it sets the tighter limit of
        // 1200 ms, counted from just before the click.
        QTRY_VERIFY_WITH_TIMEOUT(_w->session().state() == UiState::DISCONNECTED, 1500);
        QVERIFY(t.elapsed() < 1200);
        // A cancelled wait ends like a lost connection, with "Connection Lost" and a new worker,
        // and not with "Not Connected" and none as after Disconnect.
        QCOMPARE(ui().lblConnectionStatus->text(), QString("Connection Lost"));
        QVERIFY(_w->session().worker() != first && _w->session().worker() != nullptr);
        QVERIFY(_boxes->texts.isEmpty());
        QVERIFY(ui().activityConsole->toPlainText().contains(" cancelled\n"));
        QTest::qWait(300);  // a reconnect would be under way by now
        QCOMPARE(_w->session().state(), UiState::DISCONNECTED);
        QVERIFY(!ui().activityConsole->toPlainText().contains("Reconnecting automatically"));
    }

    void autoFindsTheModulePluggedInAndReconnectsWhenAsked() {
        ui().comboBoxSerialDevice->setCurrentIndex(0);
        // Has to be set before the simulator goes away, since it decides what happens when the
        // connection is lost.
        _w->findChild<QCheckBox*>("checkBoxReconnectAutomatically")->setChecked(true);
        QTest::mouseClick(ui().btnConnect, Qt::LeftButton);
        QTRY_VERIFY(ui().lblConnectionStatus->text().contains("Please connect"));
        {
            // Lives only inside this block; its destructor at the closing brace is the unplugging
            // that the next wait reacts to.
            SimProcess sim({"--device", "corvane"}, _ports->path());
            QTRY_VERIFY_WITH_TIMEOUT(_w->session().state() == UiState::CONNECTED, 15000);
            QCOMPARE(_w->connection_panel().selected_port_device(),
                     QString("Zentrik Corvane Module"));
            QCOMPARE(ui().lblModuleType->text(), QString("Zentrik Corvane Module"));
        }
        // Unplugged: lost, then waiting for the next unit by itself.
        QTRY_VERIFY_WITH_TIMEOUT(_w->session().state() == UiState::CONNECTING, 5000);
        // Nobody presses Connect for this one: the window is already waiting again, and the new ID
        // proves that it found the second unit.
        SimProcess next({"--id", "1111111111"}, _ports->path());
        QTRY_VERIFY_WITH_TIMEOUT(_w->session().state() == UiState::CONNECTED, 15000);
        QCOMPARE(ui().lineEditDeviceId->text(), QString("1111111111"));
    }

    // Calls the panel's methods directly, without a running connection, so the order of messages
    // is fixed and each text can be compared exactly.
    void connectionMessagesRunAlongTheStatusLine() {
        _w->set_ui_state(UiState::CONNECTING);
        // The chip type follows the port; it must not wipe what the status line says.
        _w->connection_panel().worker_thread_port_found("Zentrik Module");
        _w->connection_panel().update_chip_type("Module");
        QCOMPARE(ui().lblConnectionStatus->text(), QString("Connecting to Zentrik Module... "));
        ui().lblConnectionStatus->setText("Connecting... ");
        // Pieces without a line break are appended: "Connecting... " plus "a", "." and "." gives
        // "Connecting... a..".
        _w->connection_panel().worker_thread_update_connection_msg("a");
        _w->connection_panel().worker_thread_update_connection_msg(".");
        _w->connection_panel().worker_thread_update_connection_msg(".");
        QCOMPARE(ui().lblConnectionStatus->text(), QString("Connecting... a.."));
        // A piece with line breaks replaces the status line, and only the part after the last
        // break stays: "three".
        _w->connection_panel().worker_thread_update_connection_msg("one\ntwo\nthree");
        QCOMPARE(ui().lblConnectionStatus->text(), QString("three"));
        // A Corvane module cannot be reset by hand: its prompt is never shown.
        _w->connection_panel().worker_thread_port_found("Zentrik Corvane Module");
        // Both texts are taken after the port was announced, so the comparison covers the reset
        // prompt alone. It must reach neither the status line nor the console.
        const QString status = ui().lblConnectionStatus->text();
        const QString console = ui().activityConsole->toPlainText();
        _w->connection_panel().worker_thread_update_connection_msg("Please reset the device");
        QCOMPARE(ui().lblConnectionStatus->text(), status);
        QCOMPARE(ui().activityConsole->toPlainText(), console);
        // The same prompt is shown again once the port is a plain Zentrik Module, so the filter
        // depends on the device found last and not on the message alone.
        _w->connection_panel().worker_thread_port_found("Zentrik Module");
        _w->connection_panel().worker_thread_update_connection_msg("Please reset the device");
        QVERIFY(ui().lblConnectionStatus->text().endsWith("Please reset the device"));
    }

    void helpBox() {
        // Runs from the event loop that the next line keeps turning. With the window as context
        // object, the call is dropped if the window is destroyed first.
        QTimer::singleShot(0, _w.get(), [this] { _w->connection_panel().connect_help_clicked(); });
        QTRY_COMPARE(_boxes->titles.size(), 1);
        QCOMPARE(_boxes->titles.front(), QString("Help"));
        // The whole text is pinned, so any rewording of the help has to be made here as well.
        QCOMPARE(_boxes->texts.front(),
                 QString("Select \"Auto\" for devices that don't have dedicated reset functions "
                         "or buttons - i.e. Zentrik Ostrel, Zentrik Corvane, or custom boards "
                         "depending on the design: press Connect, then plug the device in (or "
                         "unplug it and plug it in again).\n\nIf the device is plugged in "
                         "already and can be reset by hand, choose its port in the list instead, "
                         "such as /dev/ttyUSB0: Zentrik Module; Connect then uses that port at "
                         "once."));
    }

    void bootShowsTheOutputAndClearEmptiesIt() {
        // The simulated app counts its lines through {n}, which lets the checks below tell early
        // output from late.
        SimProcess sim({"--app-interval", "50", "--app-text", "tick {n}"}, _ports->path());
        connect_to(sim);
        // Ticked before Boot, so that the very first line already carries a stamp in brackets.
        _w->findChild<QCheckBox*>("checkBoxOutputTimestamps")->setChecked(true);
        QTest::mouseClick(ui().btnBoot, Qt::LeftButton);
        QCOMPARE(_w->session().state(), UiState::BOOTING);
        QCOMPARE(ui().lblConnectionStatus->text(), QString("Connected - Device Running"));
        QTRY_VERIFY_WITH_TIMEOUT(ui().consoleSerial->toPlainText().contains("tick 3"), 5000);
        const QStringList lines = ui().consoleSerial->toPlainText().split('\n');
        QVERIFY(lines.front().contains("] tick 1"));
        QVERIFY(lines.front().startsWith('['));
        QTest::mouseClick(ui().btnOutputClear, Qt::LeftButton);
        // Waits for ticks that arrive after the click: Clear empties the view but must not stop
        // the relay.
        QTRY_VERIFY(ui().consoleSerial->toPlainText().contains("tick"));
        // The word boundary keeps "tick 10" or "tick 12" from counting as "tick 1", so only the
        // cleared first line would fail this.
        QVERIFY(!ui().consoleSerial->toPlainText().contains(QRegularExpression("tick 1\\b")));
        // Zero would mean no limit in QPlainTextEdit; a positive count makes it drop the oldest
        // lines, so a device left running cannot grow the view without end.
        QVERIFY(ui().consoleSerial->maximumBlockCount() > 0);
        // Disconnect from BOOTING ends the relay within the worker's own waits.
        QTest::mouseClick(ui().btnConnect, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(_w->session().state() == UiState::DISCONNECTED, 2000);
        QCOMPARE(ui().lblConnectionStatus->text(), QString("Not Connected"));
    }

    // Saving the Device Output writes the text as shown; a write that cannot complete (a full
    // disk, here a file-size limit) is reported and leaves the earlier file as it was.
    void deviceOutputSaveIsWholeOrReported() {
        _boxes.reset();  // the script below answers the dialogs
        TempDir dir;
        const QString path = QString::fromStdString(dir.file("output.log"));
        // The escaped bytes are one non-ASCII letter in UTF-8, so a save in another encoding would
        // show up in the byte comparison below.
        const QString shown = QString::fromUtf8("booted \xc3\x84\ntick 1\n");
        ui().consoleSerial->setPlainText(shown);
        {
            tandrel::test::ModalScript script(
                {tandrel::test::choose_file(path), tandrel::test::ok()});
            _w->connection_panel().save_device_output();
            QTRY_VERIFY(script.done());
            // Entry 0 is the file dialog and entry 1 the box after it. value() returns an empty
            // string when the entry is missing, so a box that never came fails the comparison and
            // does not crash.
            QCOMPARE(script.seen.value(1), QString("box|Info|output.log saved successfully"));
        }
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), shown.toUtf8());
        saved.close();

        ui().consoleSerial->setPlainText(QString(1500, 'x'));
        // The default action of this signal ends the process. Ignored, it lets the write beyond
        // the limit fail with an error that the application can report.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit old_limit{};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        rlimit limit = old_limit;
        // 1500 characters against 1000 bytes: the write starts but cannot finish. Only the soft
        // limit is lowered, so the process may raise it again without privileges. It holds for all
        // files the process writes, which is why it is restored right after the script.
        limit.rlim_cur = 1000;
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        QStringList seen;
        {
            // The file dialog asks before it lets an existing file be replaced.
            tandrel::test::ModalScript script({tandrel::test::choose_file(path),
                                               tandrel::test::press(QMessageBox::Yes),
                                               tandrel::test::ok()});
            _w->connection_panel().save_device_output();
            QTRY_VERIFY(script.done());
            // Copied out because the script ends with this block, while the check on it waits
            // until the old limit is back.
            seen = script.seen;
        }
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        // The question about replacing the file is entry 1 this time, so the error box is entry 2.
        QVERIFY2(seen.value(2).startsWith("box|Error|Saving output.log failed:\n"),
                 qPrintable(seen.join(" / ")));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        // Still the text of the first save, neither cut off nor partly overwritten, so the failed
        // save cannot have written into the existing file directly.
        QCOMPARE(saved.readAll(), shown.toUtf8());
    }

    void bootWithoutWorkerOnlyLogs() {
        SimProcess sim({}, _ports->path());
        connect_to(sim);
        QTest::mouseClick(ui().btnConnect, Qt::LeftButton);
        // Waits for the worker to go, not just for the state, since its absence is the case under
        // test.
        QTRY_VERIFY_WITH_TIMEOUT(_w->session().worker() == nullptr, 2000);
        // Called directly because the Boot button is disabled in DISCONNECTED and a click would do
        // nothing.
        _w->connection_panel().boot_device();
        QCOMPARE(_w->session().state(), UiState::DISCONNECTED);
        QVERIFY(ui().activityConsole->toPlainText().endsWith("No device connected"));
    }

    // Closing the window while the worker is busy ends its thread: no abort for a running thread.
    void closeWhileBusy_data() {
        QTest::addColumn<QString>("what");
        QTest::newRow("waiting for Auto") << "auto";
        QTest::newRow("capturing a silent module") << "silent";
        QTest::newRow("booted") << "boot";
    }

    void closeWhileBusy() {
        QFETCH(QString, what);
        // Declared outside the branches so that the simulator is still running when the window
        // closes; otherwise an unplugged device could end the worker first. It stays null for
        // "auto".
        std::unique_ptr<SimProcess> sim;
        if (what == "auto") {
            ui().comboBoxSerialDevice->setCurrentIndex(0);
            QTest::mouseClick(ui().btnConnect, Qt::LeftButton);
            QTRY_VERIFY(ui().lblConnectionStatus->text().contains("Please connect"));
        } else if (what == "silent") {
            sim =
                std::make_unique<SimProcess>(std::vector<std::string>{"--silent"}, _ports->path());
            select_port(sim->port(), "Zentrik Module", "Module");
            QTest::mouseClick(ui().btnConnect, Qt::LeftButton);
            // This text appears once the worker has started on the port. The silent simulator
            // never lets it get to CONNECTED, so the close falls into the middle of the attempt.
            QTRY_VERIFY2(ui().lblConnectionStatus->text().startsWith("Connecting to"),
                         qPrintable(ui().lblConnectionStatus->text()));
        } else {
            sim = std::make_unique<SimProcess>(std::vector<std::string>{}, _ports->path());
            connect_to(*sim);
            QTest::mouseClick(ui().btnBoot, Qt::LeftButton);
            // Asks the worker and not the window, because the window shows BOOTING as soon as the
            // button is clicked, perhaps before the thread is listening.
            QTRY_COMPARE(_w->session().worker()->state(), SerialWorker::SerialState::LISTEN);
        }
        QElapsedTimer t;
        t.start();
        _w->close();
        // No event loop runs between the two lines, so this measures close() itself, including any
        // wait for the thread.
        QVERIFY(t.elapsed() < 1500);
        QVERIFY(_w->session().worker() == nullptr || _w->session().worker()->isFinished());
        // Destroyed here and not in cleanup(), so that the check for boxes covers the destructor
        // too.
        _w.reset();
        QVERIFY(_boxes->texts.isEmpty());
    }

    void timeStampsAtLineStartsOnly() {
        struct Case {
            QStringList pieces;
            QString expected;
        };
        // The flag carries over from piece to piece. For "ab", "c\n", "d" the first piece is
        // stamped and leaves the line open, "c\n" gets no stamp but ends the line, and "d" is
        // stamped again. An empty piece leaves the flag as it was, so the "x" after it still gets
        // its stamp.
        const Case cases[] = {
            {{"ab\ncd\n"}, "[t]ab\n[t]cd\n"},
            {{"ab", "c\n", "d"}, "[t]abc\n[t]d"},
            {{"\n", "\n"}, "[t]\n[t]\n"},
            {{"", "x"}, "[t]x"},
        };
        for (const Case& c : cases) {
            // Each case begins as a new output does, at the start of a line; the function updates
            // the flag through the reference.
            bool at_start = true;
            QString out;
            for (const QString& p : c.pieces) {
                out += tandrel::app::stamp_output_lines(p, "[t]", at_start);
            }
            QCOMPARE(out, c.expected);
        }
    }
};

// Supplies main() with a QApplication, which the widgets need. The moc file is included below
// because a Q_OBJECT class defined in a .cpp file has its meta-object code compiled along with it.
QTEST_MAIN(ConnectionPanelTest)
#include "connection_test.moc"
