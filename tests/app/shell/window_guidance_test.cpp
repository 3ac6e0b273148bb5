// What the window tells someone in their first hour: why Update Device is greyed, what "Auto"
// waits for, what the Help box names.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QStatusBar>
#include <QTabWidget>
#include <QtTest>

#include "app/connection/device_list.h"
#include "app/shell/main_window.h"
#include "app/station/station_tab.h"
#include "app/update_tab/update_readiness.h"
#include "tests/app/support/window_driver.h"
#include "ui_main.h"

using namespace tandrel::app;

namespace {

// The keys match those select_port builds for a port, with VID, PID and interfaceNum present but
// null. DisplayName ends up in the list entry: for "/dev/pts/78" the entry reads "/dev/pts/78:
// Zentrik Module".
QJsonObject module_detail() {
    return QJsonObject{{"DisplayName", "Zentrik Module"},
                       {"ChipType", "Module"},
                       {"VID", QJsonValue()},
                       {"PID", QJsonValue()},
                       {"interfaceNum", QJsonValue()}};
}

// Gives an empty string both when the label does not exist and when it is hidden, so an isEmpty()
// check cannot tell the two apart. isVisible() is true only while the label's parents are shown as
// well, so the window needs show() before this is called.
QString status_reason(MainWindow& w) {
    auto* label = w.statusBar()->findChild<QLabel*>("lblUpdateBlocked");
    return label && label->isVisible() ? label->text() : QString();
}

}  // namespace

class WindowGuidanceTest : public QObject {
    Q_OBJECT

  private slots:
    // Qt Test runs this before each test function and each data row. Settings and environment
    // outlive a window, so without the reset a stored choice or the port named in
    // port_named_at_start_is_selected would reach the tests after it, even when that test fails
    // halfway.
    void init() {
        QSettings(QStringLiteral("Zentrik"), QStringLiteral("Tandrel")).clear();
        qunsetenv("TANDREL_SELECT_PORT");
    }

    void update_reason_data() {
        // The state travels as an int and update_reason casts it back to UiState. The type of a
        // column has to be the type QFETCH asks for, so change both together.
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("station");
        QTest::addColumn<QString>("reason");  // the start of it; empty: Update Device is enabled
        QTest::newRow("no device") << int(UiState::DISCONNECTED) << false << "No device connected";
        QTest::newRow("connecting") << int(UiState::CONNECTING) << false << "No device connected";
        // DISCONNECTED alone would give "No device connected", as the first row shows; this row
        // proves that the station's reason wins over the state's.
        QTest::newRow("station over everything")
            << int(UiState::DISCONNECTED) << true << "The production station is running";
        // Connected and idle it is pressable with no file: that press says "No updates selected".
        QTest::newRow("connected") << int(UiState::CONNECTED) << false << "";
        QTest::newRow("programming")
            << int(UiState::PROGRAMMING) << false << "An update is in progress";
        QTest::newRow("running app")
            << int(UiState::BOOTING) << false << "The device is running its application";
        QTest::newRow("log") << int(UiState::LOG_PROCESSING) << false
                             << "The device log is being read";
    }

    void update_reason() {
        QFETCH(int, state);
        QFETCH(bool, station);
        QFETCH(QString, reason);
        UpdateReadiness r;
        r.state = static_cast<UiState>(state);
        r.station_running = station;
        const QString got = update_blocked_reason(r);
        // An empty expected reason needs its own branch: startsWith("") is true for any text, so
        // the other check would pass even if a reason came back.
        if (reason.isEmpty()) {
            QVERIFY2(got.isEmpty(), qPrintable(got));
        } else {
            QVERIFY2(got.startsWith(reason), qPrintable(got));
        }
    }

    // The greyed button says why in its tooltip and in the status bar.
    void greyed_update_button_says_why() {
        MainWindow w;
        // Needed for status_reason, which reads the label only while it is really visible.
        w.show();
        auto& ui = *w._ui;
        QVERIFY(!ui.btnUpdate->isEnabled());
        QVERIFY(ui.btnUpdate->toolTip().startsWith("No device connected"));
        QVERIFY(status_reason(w).contains("No device connected"));

        // The reason is told on the Update tab, where the button is.
        ui.tabWidget->setCurrentWidget(ui.tabActivity);
        QVERIFY(status_reason(w).isEmpty());
        ui.tabWidget->setCurrentWidget(ui.tabUpdate);
        QVERIFY(!status_reason(w).isEmpty());

        // The state is set by hand, with no device behind it, and still enables the button and
        // clears the status bar.
        w.set_ui_state(UiState::CONNECTED);
        QVERIFY(ui.btnUpdate->isEnabled());
        QVERIFY(status_reason(w).isEmpty());
        w.set_ui_state(UiState::PROGRAMMING);
        QVERIFY(!ui.btnUpdate->isEnabled());
        QVERIFY(ui.btnUpdate->toolTip().startsWith("An update is in progress"));

        // Back to a state that has a reason of its own, so the station's text must first replace
        // "No device connected" and then give it back.
        w.set_ui_state(UiState::DISCONNECTED);
        auto* station = w.findChild<StationTab*>();
        QVERIFY(station);
        // The signal is emitted by hand and no station is started, so the tooltip has to follow
        // the signal's argument.
        emit station->running_changed(true);
        QVERIFY(ui.btnUpdate->toolTip().startsWith("The production station is running"));
        emit station->running_changed(false);
        QVERIFY(ui.btnUpdate->toolTip().startsWith("No device connected"));
        w.close();
    }

    // "says" lists fragments the hint must contain, not the whole text; an empty list means that
    // no hint may be given. The rows vary the number of plugged devices because the wording
    // changes between none, one and several.
    void auto_hint_data() {
        QTest::addColumn<bool>("auto_selected");
        QTest::addColumn<bool>("connecting");
        QTest::addColumn<int>("plugged");
        QTest::addColumn<QStringList>("says");
        QTest::newRow("nothing plugged")
            << true << false << 0 << QStringList{"next Zentrik device plugged in"};
        QTest::newRow("one plugged")
            << true << false << 1 << QStringList{"plugged in after", "pick it"};
        QTest::newRow("three plugged")
            << true << false << 3 << QStringList{"3 devices plugged in now", "pick one"};
        QTest::newRow("waiting") << true << true << 3
                                 << QStringList{"Waiting for a Zentrik device to be plugged in",
                                                "Cancel", "pick it from the list"};
        // The same three devices as in the rows above, but with a port chosen there is nothing for
        // "Auto" to wait for.
        QTest::newRow("a port chosen") << false << false << 3 << QStringList{};
    }

    void auto_hint() {
        QFETCH(bool, auto_selected);
        QFETCH(bool, connecting);
        QFETCH(int, plugged);
        QFETCH(QStringList, says);
        // The full qualification is needed: inside this member function a plain auto_hint would
        // find the test slot of the same name and not the function under test.
        const QString hint = tandrel::app::auto_hint(auto_selected, connecting, plugged);
        if (says.isEmpty()) QVERIFY(hint.isEmpty());
        for (const QString& part : says) QVERIFY2(hint.contains(part), qPrintable(hint));
    }

    // The panel shows the hint while "Auto" is chosen and hides it for a port.
    void panel_says_what_auto_waits_for() {
        MainWindow w;
        w.show();
        auto* hint = w.findChild<QLabel*>("lblAutoHint");
        QVERIFY(hint);
        QVERIFY(hint->isVisible());
        QVERIFY(hint->text().contains("next Zentrik device plugged in"));
        QVERIFY(tandrel::test::select_port(w, "/dev/pts/77"));
        QVERIFY(!hint->isVisible());
        // Index 0 is the "Auto" entry. The port from select_port is still listed, so the hint now
        // uses the wording for one plugged device ("pick it") and not the one for an empty list.
        w._ui->comboBoxSerialDevice->setCurrentIndex(0);
        QVERIFY(hint->isVisible());
        QVERIFY(hint->text().contains("pick it"));
        w.set_ui_state(UiState::CONNECTING);
        QVERIFY(hint->text().startsWith("Waiting for a Zentrik device"));
        w.set_ui_state(UiState::CONNECTED);
        QVERIFY(!hint->isVisible());
        w.set_ui_state(UiState::DISCONNECTED);
        w.close();
    }

    // Every entry the Help box quotes is one the list offers.
    void help_names_entries_that_exist() {
        MainWindow w;
        w.show();
        QVERIFY(tandrel::test::select_port(w, "/dev/pts/77"));
        QStringList items;
        for (int i = 0; i < w._ui->comboBoxSerialDevice->count(); ++i)
            items << w._ui->comboBoxSerialDevice->itemText(i);
        // Has to exist before the click. A box that runs its own event loop would keep mouseClick
        // from returning until the timer in ModalAnswers closes it.
        tandrel::test::ModalAnswers answers;
        QTest::mouseClick(w._ui->btnConnectHelp, Qt::LeftButton);
        QTRY_COMPARE(answers.texts.size(), 1);
        QCOMPARE(answers.titles[0], QStringLiteral("Help"));
        const QString text = answers.texts[0];
        QVERIFY(!text.contains("Manual"));
        // Captures what stands between two straight double quotes, without the quotes themselves,
        // so the result can be compared directly with an entry of the list.
        auto quoted = QRegularExpression(QStringLiteral("\"([^\"]+)\"")).globalMatch(text);
        int named = 0;
        while (quoted.hasNext()) {
            const QString entry = quoted.next().captured(1);
            QVERIFY2(items.contains(entry), qPrintable(entry + " is not in the list"));
            ++named;
        }
        // Without this check a help text that quotes nothing would pass, because the loop above
        // would not run.
        QVERIFY(named > 0);
        w.close();
    }

    // A port named at start is selected once discovery lists it (the demo's kit).
    void port_named_at_start_is_selected() {
        // Set before the window is built, so the port is already named when the first device list
        // arrives.
        qputenv("TANDREL_SELECT_PORT", "/dev/pts/78");
        MainWindow w;
        // The named port is the second of two, so a rule that merely took the first device would
        // fail the comparison below.
        DeviceMap map{{"/dev/pts/77", module_detail()}, {"/dev/pts/78", module_detail()}};
        w.setSerialDeviceList(map);
        QCOMPARE(w._ui->comboBoxSerialDevice->currentText(),
                 QStringLiteral("/dev/pts/78: Zentrik Module"));
        // Once: a later rebuild goes back to the rule of the list.
        w._ui->comboBoxSerialDevice->setCurrentIndex(0);
        // Drops /dev/pts/77. The named port is still listed and still in the environment, yet
        // index 0 has to stay selected, which shows that the name is used once.
        map.removeFirst();
        w.setSerialDeviceList(map);
        QCOMPARE(w._ui->comboBoxSerialDevice->currentIndex(), 0);
        w.close();
    }
};

QTEST_MAIN(WindowGuidanceTest)
#include "window_guidance_test.moc"
