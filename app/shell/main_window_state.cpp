// The state table: what the panel and the tabs allow in each state of the device session, and
// what the window does for its tabs' controllers.
#include <QAction>
#include <QLabel>
#include <QStatusBar>

#include "app/message_boxes/message_boxes.h"
#include "app/shell/main_window.h"
#include "app/update_tab/network_info_mode.h"
#include "app/update_tab/update_readiness.h"
#include "ui_main.h"

namespace tandrel::app {

namespace {

// Compares the session's chip type with a single constant, so BLE and any unknown type both count
// as "not a module" wherever this is used to enable a control.
bool is_module(const QString& chip) {
    return chip == QLatin1String(device::CHIP_TYPE_MODULE);
}

}  // namespace

// The order matters: the refresh reads the state back from the session, so the new state must be
// stored first, and the flag must be raised before it or the status line would keep the old text.
// Setting the same state again also rewrites that line.
void MainWindow::set_ui_state(UiState new_state) {
    _session->set_state(new_state);
    _status_text_due = true;
    update_ui_state();
}

// Rebuilds the widgets from the session's current state and chip type, so it can be called again
// at any time. Called directly, without set_ui_state, it leaves the status line alone unless a
// text is still due.
void MainWindow::update_ui_state() {
    update_ui_state_connection();
    update_ui_state_module_id();
    update_ui_state_update();
    update_ui_state_deviceoutput();
    update_ui_state_log();
}

void MainWindow::update_ui_state_connection() {
    auto& ui = *_ui;
    const bool disconnected = _session->state() == UiState::DISCONNECTED;
    QString status;
    switch (_session->state()) {
        case UiState::DISCONNECTED:
            ui.btnConnect->setText(QStringLiteral("Connect"));
            status = QStringLiteral("Not Connected");
            break;
        case UiState::CONNECTING:
            ui.btnConnect->setText(QStringLiteral("Cancel"));
            status = QStringLiteral("Connecting... ");
            break;
        // The button keeps its previous caption here; it is greyed further down for as long as
        // this state lasts.
        case UiState::DISCONNECTING:
            status = QStringLiteral("Disconnecting...");
            break;
        case UiState::CONNECTED:
            ui.btnConnect->setText(QStringLiteral("Disconnect"));
            status = QStringLiteral("Connected - Ready");
            break;
        case UiState::PROGRAMMING:
            ui.btnConnect->setText(QStringLiteral("Disconnect"));
            status = QStringLiteral("Connected - Update In Progress");
            break;
        case UiState::BOOTING:
            ui.btnConnect->setText(QStringLiteral("Disconnect"));
            status = QStringLiteral("Connected - Device Running");
            break;
        case UiState::LOG_PROCESSING:
            ui.btnConnect->setText(QStringLiteral("Disconnect"));
            status = QStringLiteral("Connected - Log Loading");
            break;
    }
    // The flag starts out true, so the first refresh writes a text even if no state has been set
    // yet.
    if (_status_text_due) {
        ui.lblConnectionStatus->setText(status);
        _status_text_due = false;
    }
    // The button stays live while connecting, when it serves as Cancel.
    ui.btnConnect->setEnabled(_session->state() != UiState::DISCONNECTING);
    ui.btnSerialPortsRefresh->setEnabled(disconnected);
    ui.comboBoxSerialDevice->setEnabled(disconnected);
    update_auto_hint();

    // The Update tab shows the page of the chip type; the hidden page adds no height.
    const bool ble = _session->chip_type() == QLatin1String(device::CHIP_TYPE_BLE);
    // An unknown type is logged on each refresh and then treated as a module for the choice of
    // page.
    if (!ble && !is_module(_session->chip_type())) {
        _logger->error("invalid chip_type: {}", _session->chip_type().toStdString());
    }
    ui.updateFieldsStack->setCurrentWidget(ble ? ui.updateBLEFieldsPage
                                               : ui.updateModuleFieldsPage);
    // A stacked widget takes its size hint from all its pages, but counts no height for one whose
    // vertical policy is Ignored. Both pages are set each time, so that a page coming back into
    // view gets Expanding again.
    ui.updateModuleFieldsPage->setSizePolicy(QSizePolicy::Preferred,
                                             ble ? QSizePolicy::Ignored : QSizePolicy::Expanding);
    ui.updateBLEFieldsPage->setSizePolicy(QSizePolicy::Preferred,
                                          ble ? QSizePolicy::Expanding : QSizePolicy::Ignored);
}

void MainWindow::update_ui_state_module_id() {
    // A box about the unit keeps its ID in view until it is closed.
    if (_session->state() != UiState::DISCONNECTED || _unit_boxes_open > 0) return;
    _ui->lineEditDeviceId->clear();
    _ui->lineEditRegCode->clear();
    _ui->lblModuleType->setText(QStringLiteral("N/A"));
}

// Hides progress bars but does not show them again. A missing update controller counts as having
// no verdict.
void MainWindow::update_ui_state_update() {
    auto& ui = *_ui;
    // The bars of the last run stay beside its verdict, a failed bar included.
    if (_session->state() == UiState::DISCONNECTED &&
        !(_update_tab && _update_tab->verdict_shown())) {
        // The casts give the braced list one element type, which the loop needs because the
        // widgets' classes differ.
        for (QWidget* bar : {static_cast<QWidget*>(ui.progressBarSystemImage),
                             static_cast<QWidget*>(ui.progressBarUserApp),
                             static_cast<QWidget*>(ui.progressBarNetworkInfo),
                             static_cast<QWidget*>(ui.progressBarBLE)}) {
            bar->setVisible(false);
        }
    }
    // Files can be chosen while disconnected too; only a programming run locks the fields and
    // their buttons.
    const bool files = _session->state() != UiState::PROGRAMMING;
    for (QWidget* w :
         {static_cast<QWidget*>(ui.lineEditUserApp),
          static_cast<QWidget*>(ui.lineEditNetworkUpdate),
          static_cast<QWidget*>(ui.lineEditSystemImage), static_cast<QWidget*>(ui.lineEditBLEImage),
          static_cast<QWidget*>(ui.btnUserApp), static_cast<QWidget*>(ui.btnNetworkUpdate),
          static_cast<QWidget*>(ui.btnSystemImage), static_cast<QWidget*>(ui.btnBLEImage)}) {
        w->setEnabled(files);
    }
    update_update_button();
}

// The reason text decides everything: an empty one enables the button, any other greys it and is
// shown as both tooltip and status-bar label. The label's visibility also depends on the current
// tab, so a tab change shows only after another call.
void MainWindow::update_update_button() {
    auto& ui = *_ui;
    UpdateReadiness r;
    r.state = _session->state();
    r.station_running = _station_running;
    const QString reason = update_blocked_reason(r);
    ui.btnUpdate->setEnabled(reason.isEmpty());
    ui.btnUpdate->setToolTip(reason.isEmpty()
                                 ? QStringLiteral("Program the chosen files into the device (%1)")
                                       .arg(UPDATE_KEYS.toString(QKeySequence::NativeText))
                                 : reason);
    // Created once and owned by the window. As a permanent widget it is not covered by temporary
    // status messages.
    if (!_update_blocked_label) {
        _update_blocked_label = new QLabel(this);
        _update_blocked_label->setObjectName(QStringLiteral("lblUpdateBlocked"));
        _update_blocked_label->setTextFormat(Qt::PlainText);
        statusBar()->addPermanentWidget(_update_blocked_label);
    }
    _update_blocked_label->setText(reason.isEmpty() ? QString()
                                                    : QStringLiteral("Update Device: ") + reason);
    // Said where it matters: on the Update tab.
    _update_blocked_label->setVisible(!reason.isEmpty() &&
                                      ui.tabWidget->currentWidget() == ui.tabUpdate);
}

// Boot needs CONNECTED exactly, so it is greyed while the device is already running (BOOTING),
// programming or loading logs.
void MainWindow::update_ui_state_deviceoutput() {
    _ui->btnBoot->setEnabled(_session->state() == UiState::CONNECTED &&
                             is_module(_session->chip_type()));
    _ui->btnOutputClear->setEnabled(true);
}

// Going from CONNECTED to LOG_PROCESSING greys both menu actions and shows the indicator in the
// same refresh.
void MainWindow::update_ui_state_log() {
    const bool logs = _session->state() == UiState::CONNECTED && is_module(_session->chip_type());
    if (_logs) {
        _logs->logMenuActionLoadDevice->setEnabled(logs);
        _logs->logMenuActionPurge->setEnabled(logs);
    }
    _ui->logProgressIndicator->setVisible(_session->state() == UiState::LOG_PROCESSING);
}

// --- for the tabs ---

void MainWindow::show_error(const QString& text) {
    // The console line first, with its own time stamp: the box may stay open for minutes.
    activity_log_line(QStringLiteral("Error: ") + text + QLatin1Char('\n'), true);
    display_error(this, text);
}

// Adds no line feed of its own; a caller that wants the line ended puts one in the text, as
// show_error does.
void MainWindow::activity_log_line(const QString& text, bool show_in_status) {
    begin_activity_line();
    activity_log(text, show_in_status);
}

// A count rather than a flag, because boxes can overlap: with two open, closing one leaves 1 and
// the ID stays; closing the other gives 0, and the fields are cleared if the session is
// disconnected by then.
void MainWindow::display_unit_error(const QString& text) {
    ++_unit_boxes_open;
    display_error(this, text);
    --_unit_boxes_open;
    // The panel kept the unit's ID while the box was open.
    if (_unit_boxes_open == 0 && _session->state() == UiState::DISCONNECTED)
        update_ui_state_module_id();
}

// Given no timeout, so the message stays until another replaces it or it is cleared.
void MainWindow::show_status_message(const QString& text) {
    statusBar()->showMessage(text);
}

// The combo index is used directly in the device list, so the two must keep the same order and
// length, separator included. An index of -1 (nothing selected), one past the list or the
// separator's empty entry gives no port.
std::optional<std::pair<QString, QJsonObject>> MainWindow::chosen_port() const {
    const int index = _ui->comboBoxSerialDevice->currentIndex();
    if (index < 0 || index >= _connected_device_list.size()) return std::nullopt;
    const std::optional<QString> key = _connected_device_list[index];
    if (!key) return std::nullopt;
    // A key without details in the map yields an empty object, not a failure.
    return std::pair{*key, _connected_device_map.value(*key)};
}

// This and the forwards below use their controller without a null test, unlike the refresh code
// above, so they may be called only once the controllers exist.
void MainWindow::boot_device() {
    _connection->boot_device();
}

void MainWindow::clear_verdict() {
    _update_tab->clear_verdict();
}

void MainWindow::report_unit_failure(const engine::RunSummary& record, const QString& how_far,
                                     const QString& next) {
    _update_tab->report_unit_failure(record, how_far, next);
}

QString MainWindow::safe_purge_copy_path() const {
    return _logs->safe_purge_copy_path();
}

// The path is handed on unchecked and the result is returned as it comes.
std::optional<QString> MainWindow::start_log_purge(const QString& copy_path) {
    return _logs->start_log_purge(copy_path);
}

history::LogPurge MainWindow::purge_copy() const {
    return _logs->purge_copy();
}

}  // namespace tandrel::app
