// The window's keyboard: shortcuts for the main actions, Tab order, and accessible names that
// match the labels beside the fields.
#include <QAction>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>

#include "app/shell/main_window.h"
#include "ui_main.h"

namespace tandrel::app {

namespace {

constexpr int STATUS_NOTE_MS = 5000;

// "Connect (Ctrl+K)": the shortcut as the user's platform writes it.
QString with_shortcut(const QString& text, const QKeySequence& keys) {
    return text + QStringLiteral(" (") + keys.toString(QKeySequence::NativeText) + QLatin1Char(')');
}

}  // namespace

// The action belongs to the window and is also added to it, because a shortcut works only through
// a widget that holds its action. `act` runs while this window is the active one.
QAction* MainWindow::add_shortcut(const QKeySequence& keys, std::function<void()> act) {
    auto* action = new QAction(this);
    action->setShortcut(keys);
    action->setShortcutContext(Qt::WindowShortcut);
    connect(action, &QAction::triggered, this, std::move(act));
    addAction(action);
    return action;
}

// Brings the button's tab to the front first, so the user sees what the key did; a null `tab`
// leaves the current one. An empty `greyed_reason` makes a greyed button pass without a message.
void MainWindow::press_from_keyboard(QAbstractButton* button, QWidget* tab,
                                     const QString& greyed_reason) {
    if (tab) _ui->tabWidget->setCurrentWidget(tab);
    if (button->isEnabled()) {
        button->click();
        return;
    }
    // Said rather than silently ignored: the key did reach the window.
    if (!greyed_reason.isEmpty()) statusBar()->showMessage(greyed_reason, STATUS_NOTE_MS);
}

void MainWindow::fix_tab_order() {
    auto& ui = *_ui;
    // Controls added beside the form's ones join the chain where they stand on screen.
    const auto chain = [](std::initializer_list<QWidget*> widgets) {
        QWidget* previous = nullptr;
        for (QWidget* w : widgets) {
            // A control that was not found is left out and its neighbours are linked directly.
            // Each pair puts `w` right after `previous`, so the pairs must be set from front to
            // back.
            if (!w) continue;
            if (previous) setTabOrder(previous, w);
            previous = w;
        }
    };
    // Looks through all the window's descendants by object name and gives null if there is none.
    const auto named = [this](const char* name) {
        return findChild<QWidget*>(QString::fromLatin1(name));
    };
    chain({ui.btnConnect, named("checkBoxReconnectAutomatically"), ui.lineEditDeviceId});
    chain({ui.btnBoot, named("checkBoxOutputTimestamps"), named("btnOutputSave"),
           named("checkBoxOutputRecord"), ui.btnOutputClear, ui.consoleSerial});
    chain({ui.logMenuOptions, named("logFilterEdit"), ui.logViewTable});
}

// Call when the tabs and the added controls exist: they are looked up once here, and one that
// comes later gets no key and no place in the Tab order.
void MainWindow::add_shortcuts() {
    fix_tab_order();
    auto& ui = *_ui;
    const QKeySequence connect_keys(Qt::CTRL | Qt::Key_K);
    add_shortcut(connect_keys, [this] { press_from_keyboard(_ui->btnConnect, nullptr, {}); });
    ui.btnConnect->setToolTip(with_shortcut(QStringLiteral("Connect or disconnect"), connect_keys));

    add_shortcut(QKeySequence::Refresh, [this] {
        press_from_keyboard(_ui->btnSerialPortsRefresh, nullptr,
                            QStringLiteral("The device list refreshes while no device is "
                                           "connected."));
    });
    ui.btnSerialPortsRefresh->setToolTip(
        with_shortcut(QStringLiteral("Look for devices again"), QKeySequence(Qt::Key_F5)));

    add_shortcut(UPDATE_KEYS, [this] {
        // The tooltip is read when the key is pressed, so the message is the one that applies at
        // that moment.
        press_from_keyboard(_ui->btnUpdate, _ui->tabUpdate, _ui->btnUpdate->toolTip());
    });

    // The log actions carry their own keys, shown in their menus; disabled ones do nothing.
    const std::pair<QAction*, QKeySequence> log_keys[] = {
        {_logs->logMenuActionLoadFile, QKeySequence::Open},
        {_logs->logMenuActionLoadDevice, QKeySequence(Qt::CTRL | Qt::Key_L)},
        {_logs->logMenuActionSaveFile, QKeySequence::Save},
    };
    for (const auto& [action, keys] : log_keys) {
        action->setShortcut(keys);
        action->setShortcutContext(Qt::WindowShortcut);
        // Added to the window as well, so the key does not depend on the menu that shows the
        // action.
        addAction(action);
    }
    add_shortcut(QKeySequence::Find, [this] {
        // The tab comes forward first so that the filter is visible when it takes the focus.
        // Selecting its text lets the next typing replace the old filter.
        _ui->tabWidget->setCurrentWidget(_ui->tabLogs);
        if (auto* filter = _ui->tabLogs->findChild<QLineEdit*>(QStringLiteral("logFilterEdit"))) {
            filter->setFocus(Qt::ShortcutFocusReason);
            filter->selectAll();
        }
    });

    const QKeySequence station_keys(Qt::CTRL | Qt::SHIFT | Qt::Key_R);
    // StationTab sets both object names in its constructor. Without the tab or its button the key
    // stays unassigned.
    if (auto* station = findChild<QWidget*>(QStringLiteral("tabStation"))) {
        if (auto* start = station->findChild<QPushButton*>(QStringLiteral("stationStartButton"))) {
            // The pointers are captured as they are, so the station tab has to stay alive as long
            // as this action.
            add_shortcut(station_keys,
                         [this, start, station] { press_from_keyboard(start, station, {}); });
            start->setToolTip(
                with_shortcut(QStringLiteral("Start or stop the station"), station_keys));
        }
    }

    // Tabs: Ctrl+Tab and Ctrl+PgDown anywhere in the window, not only inside the tabs; Alt+N.
    const auto step_tab = [this](int by) {
        const int count = _ui->tabWidget->count();
        // Adding `count` keeps the left side of % from going negative: with 4 tabs, one back from
        // 0 is (0 - 1 + 4) % 4 = 3, and one on from 3 is 8 % 4 = 0.
        _ui->tabWidget->setCurrentIndex((_ui->tabWidget->currentIndex() + by + count) % count);
    };
    for (const QKeySequence& keys :
         {QKeySequence(QKeySequence::NextChild), QKeySequence(Qt::CTRL | Qt::Key_PageDown)}) {
        add_shortcut(keys, [step_tab] { step_tab(1); });
    }
    for (const QKeySequence& keys :
         {QKeySequence(QKeySequence::PreviousChild), QKeySequence(Qt::CTRL | Qt::Key_PageUp)}) {
        add_shortcut(keys, [step_tab] { step_tab(-1); });
    }
    // Key_1 + i gives Alt+1 for the first tab up to Alt+9 for the ninth, where the digits end. A
    // key stands for a position, and the tooltip copies the tab's title as it is now.
    for (int i = 0; i < ui.tabWidget->count() && i < 9; ++i) {
        add_shortcut(QKeySequence(Qt::ALT | static_cast<Qt::Key>(Qt::Key_1 + i)),
                     [this, i] { _ui->tabWidget->setCurrentIndex(i); });
        ui.tabWidget->setTabToolTip(
            i, with_shortcut(ui.tabWidget->tabText(i),
                             QKeySequence(Qt::ALT | static_cast<Qt::Key>(Qt::Key_1 + i))));
    }
}

}  // namespace tandrel::app
