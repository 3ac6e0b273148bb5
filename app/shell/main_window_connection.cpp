// Connection panel and window states: the device worker's creation, wiring and end, the
// Connect/Cancel/Disconnect button, the state table, Boot and the Device Output tab.
#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QPushButton>
#include <QStatusBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>

#include "app/background_processes/serial_worker.h"
#include "app/connection/connection_controller.h"
#include "app/logs_tab/log_files.h"
#include "app/logs_tab/logs_tab_controller.h"
#include "app/message_boxes/message_boxes.h"
#include "app/shell/main_window.h"
#include "ui_main.h"

namespace tandrel::app {

namespace {

// Runs the connection to a device as a sequence of window states. connect_clicked sends a request
// to the worker, whose signals come back through wire_serial_worker; their handlers fill the form,
// write to the console and move the state on. set_ui_state then derives the captions and enabled
// widgets again from the session's state and chip type. When the worker's thread finishes,
// cleanup_serial_work and disconnect_serial bring the window back to DISCONNECTED, with a fresh
// worker unless the end was requested. _log_step and _last_worker_error carry what was going on
// from one signal to a later one.
const QString HELP_TEXT = QStringLiteral(
    "Select \"Auto\" for devices that don't have dedicated reset functions or buttons - i.e. "
    "Zentrik Ostrel, Zentrik Corvane, or custom boards depending on the design.\n\n"
    "If the serial port is known and manual reset is possible, then select \"Manual\" and choose "
    "the port.");

// Compared with the name reported by port_found, to drop the reset prompt in
// worker_thread_update_connection_msg.
const QString CORVANE_MODULE = QStringLiteral("Zentrik Corvane Module");

// Boot, log load and log purge are offered for this chip type only.
bool is_module(const QString& chip) {
    return chip == QLatin1String(device::CHIP_TYPE_MODULE);
}

}  // namespace

// --- the worker ---

void MainWindow::serial_worker_init() {
    // The controller is made on the first call and kept, while a worker is created on every call;
    // connecting these signals again for each worker would log every text several times.
    if (!_connection) {
        _connection = new ConnectionController(_ui.get(), this, &_last_browsed_path);
        connect(_connection, &ConnectionController::activity, this,
                [this](const QString& text) { activity_log(text); });
        connect(_connection, &ConnectionController::error, this, &MainWindow::show_error);
    }
    auto* worker = _session->create_worker();
    // Wired before start(), so that nothing the thread emits early is missed.
    wire_serial_worker(worker);
    worker->start();
}

void MainWindow::wire_serial_worker(SerialWorker* worker) {
    // Signals of a worker that is no longer the current one (it is ending) are dropped, so an
    // old connection can never change the state of the next.
    auto current = [this, worker] { return _session->is_current(worker); };
    // Turns a one-string method into a handler that asks whether the worker is current when the
    // signal is delivered, not when it is connected. Text still on its way when the session drops
    // the worker is therefore ignored.
    auto text = [this, current](void (MainWindow::*slot)(const QString&)) {
        return [this, current, slot](const QString& t) {
            if (current()) (this->*slot)(t);
        };
    };
    connect(worker, &SerialWorker::update_console, this,
            text(&MainWindow::worker_thread_update_console));
    connect(worker, &SerialWorker::serial_console, this,
            text(&MainWindow::worker_thread_serial_console));
    connect(worker, &SerialWorker::connection_msg, this,
            text(&MainWindow::worker_thread_update_connection_msg));
    connect(worker, &SerialWorker::port_found, this, text(&MainWindow::worker_thread_port_found));
    connect(worker, &SerialWorker::update_complete, this, [this, current] {
        if (current()) update_complete();
    });
    connect(worker, &SerialWorker::update_module_id, this, text(&MainWindow::apply_module_id));
    connect(worker, &SerialWorker::update_reg_code, this, text(&MainWindow::apply_regcode));
    connect(worker, &SerialWorker::update_module_type, this, text(&MainWindow::apply_module_type));
    // An error is shown even from a worker that is ending: it is what ended it.
    connect(worker, &SerialWorker::update_error, this,
            [this, worker](const QString& t) { worker_error(worker, t); });
    connect(worker, &SerialWorker::update_begin, this, text(&MainWindow::update_begin));
    connect(worker, &SerialWorker::update_step_begin, this, text(&MainWindow::update_step_begin));
    connect(worker, &SerialWorker::update_progress, this, [this, current](quint64 n) {
        if (current()) update_progress(n);
    });
    connect(worker, &SerialWorker::update_chip_type, this, text(&MainWindow::update_chip_type));
    // A connect's end counts only while connecting, a log's end only while the log is busy: a
    // worker that is ending or booting never shows "Connected - Ready".
    connect(worker, &SerialWorker::device_connected, this, [this, current] {
        if (current() && _session->state() == UiState::CONNECTING) device_connected();
    });
    connect(worker, &SerialWorker::log_processing_done, this, [this, current] {
        if (!current()) return;
        // A failed purge says so through its error first, which records the purge run then.
        if (_log_step == QLatin1String("log purge")) finish_purge_run({});
        // Cleared whatever the state is, so that worker_error does not blame a later error on a
        // log step that has ended.
        _log_step.clear();
        if (_session->state() == UiState::LOG_PROCESSING) log_process_done();
    });
    connect(worker, &SerialWorker::log_load, this, [this, current](const QByteArray& bytes) {
        if (current()) log_loaded(bytes);
    });
    // Needs no current() wrapper: cleanup_serial_work compares the sender with the session's
    // worker itself.
    connect(worker, &QThread::finished, this, &MainWindow::cleanup_serial_work);
}

void MainWindow::cleanup_serial_work() {
    // Only the current worker's end counts; an older one has been dealt with already.
    if (sender() && sender() != _session->worker()) return;
    // A cancelled connect ends as lost (a fresh worker follows), but the user chose to stop it:
    // no automatic reconnect.
    const bool cancelled = _session->worker() && _session->worker()->stop_requested();
    // Two flags tell the ends apart. Disconnect sets end_requested, so error is false and the
    // window just goes idle. Cancel sets only the worker's stop request, so error is true but
    // may_reconnect is false. A unit that drops out sets neither, so both are true and an
    // automatic reconnect may follow.
    disconnect_serial(!_session->end_requested(), !cancelled);
}

// With error true a fresh worker is already running when the window becomes DISCONNECTED; with
// error false none is left, and connect_clicked creates one when it is next needed.
void MainWindow::disconnect_serial(bool error, bool may_reconnect) {
    _session->forget_worker();
    if (error) serial_worker_init();
    // Does nothing unless a purge is still open. If worker_error came first, it has already closed
    // the run with the more exact reason.
    finish_purge_run(QStringLiteral("the connection to the unit was lost"));
    _log_step.clear();
    set_ui_state(UiState::DISCONNECTED);
    if (!error) return;
    // Must follow set_ui_state, which has just written "Not Connected" to this label and would
    // overwrite an earlier text.
    _ui->lblConnectionStatus->setText(QStringLiteral("Connection Lost"));
    // Whatever the status bar said last ("Connected", a step) is over.
    statusBar()->showMessage(_last_worker_error.isEmpty()
                                 ? QStringLiteral("Connection Lost")
                                 : QStringLiteral("Connection Lost: ") + _last_worker_error);
    // Used up once shown, so that the next loss does not repeat this reason.
    _last_worker_error.clear();
    // Production: one unit after another. The next unit plugged in connects by itself.
    if (may_reconnect && _connection && _connection->reconnect_automatically() &&
        _last_connect_key == PORT_AUTO_NAME) {
        // Runs from the event loop, after the handler of the ended worker has returned. The state
        // is tested again because the user may have pressed Connect in the meantime.
        QTimer::singleShot(0, this, [this] {
            if (_session->state() != UiState::DISCONNECTED) return;
            activity_log(QStringLiteral("Reconnecting automatically\n"));
            // connect_clicked reads the selected entry, so the selection must be back on the first
            // one before the call.
            _ui->comboBoxSerialDevice->setCurrentIndex(0);
            connect_clicked();
        });
    }
}

// Waits for the worker no longer than the limit; if it is still ending by then, that is logged and
// the caller goes on.
void MainWindow::shutdown_serial_worker() {
    if (!_session->shutdown(SERIAL_WORKER_CLOSE_WAIT_MS)) {
        _logger->warn("the device worker is still ending");
    }
}

// --- the state table ---

void MainWindow::set_ui_state(UiState new_state) {
    // The session's state is stored first because every update_ui_state_* method reads it from
    // there. Setting the flag makes the refresh below write the status text once.
    _session->set_state(new_state);
    _status_text_due = true;
    update_ui_state();
}

// Derives everything from the current state and chip type, so it can be called at any time, also
// without a change of state, as update_chip_type does. The status label is then left alone.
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
        // The button keeps its caption here; it is disabled below, so a second press cannot ask
        // for another end.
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
    if (_status_text_due) {
        ui.lblConnectionStatus->setText(status);
        _status_text_due = false;
    }
    ui.btnConnect->setEnabled(_session->state() != UiState::DISCONNECTING);
    ui.btnSerialPortsRefresh->setEnabled(disconnected);
    ui.comboBoxSerialDevice->setEnabled(disconnected);

    // The Update tab shows the page of the chip type; the hidden page adds no height.
    const bool ble = _session->chip_type() == QLatin1String(device::CHIP_TYPE_BLE);
    // An unknown type is only logged; the module page is shown for it, since ble is false.
    if (!ble && !is_module(_session->chip_type())) {
        _logger->error("invalid chip_type: {}", _session->chip_type().toStdString());
    }
    ui.updateFieldsStack->setCurrentWidget(ble ? ui.updateBLEFieldsPage
                                               : ui.updateModuleFieldsPage);
    // A stacked widget takes its size hint from all its pages, and a page whose vertical policy is
    // Ignored counts as zero height. Both policies are therefore set on every refresh, whichever
    // page is shown.
    ui.updateModuleFieldsPage->setSizePolicy(QSizePolicy::Preferred,
                                             ble ? QSizePolicy::Ignored : QSizePolicy::Expanding);
    ui.updateBLEFieldsPage->setSizePolicy(QSizePolicy::Preferred,
                                          ble ? QSizePolicy::Expanding : QSizePolicy::Ignored);
}

void MainWindow::update_ui_state_module_id() {
    // A box about the unit keeps its ID in view until it is closed.
    if (_session->state() != UiState::DISCONNECTED || _unit_boxes_open > 0) return;
    // worker_error and log_purge read the unit's ID back from this field, so clearing it keeps a
    // later error from being put down to the unit that has gone.
    _ui->lineEditDeviceId->clear();
    _ui->lineEditRegCode->clear();
    _ui->lblModuleType->setText(QStringLiteral("N/A"));
}

void MainWindow::update_ui_state_update() {
    auto& ui = *_ui;
    // The bars of the last run stay beside its verdict, a failed bar included.
    if (_session->state() == UiState::DISCONNECTED && !verdict_shown()) {
        for (QWidget* bar : {static_cast<QWidget*>(ui.progressBarSystemImage),
                             static_cast<QWidget*>(ui.progressBarUserApp),
                             static_cast<QWidget*>(ui.progressBarNetworkInfo),
                             static_cast<QWidget*>(ui.progressBarBLE)}) {
            bar->setVisible(false);
        }
    }
    // Files can be chosen in every state except during a programming run, even with no device
    // connected; starting an update below needs CONNECTED.
    const bool files = _session->state() != UiState::PROGRAMMING;
    for (QWidget* w :
         {static_cast<QWidget*>(ui.lineEditUserApp),
          static_cast<QWidget*>(ui.lineEditNetworkUpdate),
          static_cast<QWidget*>(ui.lineEditSystemImage), static_cast<QWidget*>(ui.lineEditBLEImage),
          static_cast<QWidget*>(ui.btnUserApp), static_cast<QWidget*>(ui.btnNetworkUpdate),
          static_cast<QWidget*>(ui.btnSystemImage), static_cast<QWidget*>(ui.btnBLEImage)}) {
        w->setEnabled(files);
    }
    ui.btnUpdate->setEnabled(_session->state() == UiState::CONNECTED);
}

void MainWindow::update_ui_state_deviceoutput() {
    // boot_device moves the state to BOOTING, which disables the button again through this same
    // line.
    _ui->btnBoot->setEnabled(_session->state() == UiState::CONNECTED &&
                             is_module(_session->chip_type()));
    _ui->btnOutputClear->setEnabled(true);
}

void MainWindow::update_ui_state_log() {
    const bool logs = _session->state() == UiState::CONNECTED && is_module(_session->chip_type());
    // The pointer starts as null, so a refresh that comes before the tab's controller exists skips
    // its menu.
    if (_logs) {
        _logs->logMenuActionLoadDevice->setEnabled(logs);
        _logs->logMenuActionPurge->setEnabled(logs);
    }
    // A purge uses LOG_PROCESSING too, so the indicator shows for both a load and a purge.
    _ui->logProgressIndicator->setVisible(_session->state() == UiState::LOG_PROCESSING);
}

// --- buttons ---

void MainWindow::connect_clicked() {
    // One button serves as Connect, Cancel and Disconnect; the state at the moment of the press
    // decides which, not the caption.
    switch (_session->state()) {
        case UiState::DISCONNECTED: {
            const int index = _ui->comboBoxSerialDevice->currentIndex();
            // The index is -1 when nothing is selected. The list runs parallel to the combo box,
            // so an index beyond its end has no port either.
            if (index < 0 || index >= _connected_device_list.size()) return;
            const std::optional<QString> key = _connected_device_list[index];
            // The separator has an entry without a key, which cannot be connected to.
            if (!key) return;
            const QJsonObject detail = _connected_device_map.value(*key);
            // The state moves before the request is made, because device_connected is accepted
            // only while CONNECTING.
            set_ui_state(UiState::CONNECTING);
            activity_log(QStringLiteral("Attempting to connecting to ") + *key + QLatin1Char('\n'));
            // disconnect_serial reads this later: only a connection started through "Auto" is
            // followed by an automatic reconnect.
            _last_connect_key = *key;
            // There is no worker before the first connect or after a requested disconnect; after a
            // lost or cancelled connection the fresh one is reused.
            if (!_session->worker()) serial_worker_init();
            try {
                _session->worker()->connect_device(*key, detail);
            } catch (const WorkerRequestError& e) {
                // Nothing reached the worker: it stays as it was, ready for another device.
                // The library's own words ("invalid chip_type") mean nothing to the
                // user.
                _logger->debug("{} refused: {}", key->toStdString(), e.what());
                const QString message =
                    *key + QStringLiteral(
                               " is not a Zentrik device Tandrel knows: it connects only to "
                               "Zentrik modules and BLE adapters. Choose a Zentrik device in "
                               "the list, or \"Auto\" and then plug the device in.");
                // Goes back before the message is shown, since the box may stay open for a long
                // time and the window should not say "Connecting" meanwhile.
                set_ui_state(UiState::DISCONNECTED);
                show_error(message);
            }
            return;
        }
        case UiState::CONNECTING:
            activity_log(QStringLiteral(" cancelled\n"));
            set_ui_state(UiState::DISCONNECTING);
            // Not a requested end: the window shows "Connection Lost" and makes a fresh worker.
            if (_session->worker()) _session->worker()->request_stop();
            return;
        case UiState::CONNECTED:
        case UiState::PROGRAMMING:
        case UiState::BOOTING:
        // A log that never finishes loading must not hold the connection.
        case UiState::LOG_PROCESSING:
            activity_log(QStringLiteral("Disconnecting\n"));
            set_ui_state(UiState::DISCONNECTING);
            // Must be set before request_stop(): cleanup_serial_work reads it once the thread has
            // finished, and without it this end would be shown as "Connection Lost".
            _session->set_end_requested(true);
            // The window stays in DISCONNECTING until the worker's thread has ended.
            if (_session->worker()) {
                _session->worker()->request_stop();
            } else {
                // With no thread there is no finished signal to wait for, so the window would stay
                // in DISCONNECTING without this direct call.
                disconnect_serial(false);
            }
            return;
        case UiState::DISCONNECTING:
            return;
    }
}

void MainWindow::connect_help_clicked() {
    display_message(this, QStringLiteral("Help"), HELP_TEXT);
}

void MainWindow::boot_device() {
    // The button is enabled only while connected, but the tabs can also call this through TabHost,
    // so the worker is checked here.
    if (!_session->worker()) {
        activity_log(QStringLiteral("No device connected"));
        return;
    }
    // While BOOTING, worker_error treats the loss of the unit as a normal unplugging rather than a
    // failure.
    set_ui_state(UiState::BOOTING);
    _session->worker()->perform_boot();
}

void MainWindow::clear_output() {
    _connection->clear_output();
}

// --- worker signals ---

void MainWindow::worker_thread_update_console(const QString& text) {
    _logger->debug("{}", text.toStdString());
    activity_log(text, false);
}

void MainWindow::worker_thread_serial_console(const QString& text) {
    _connection->append_device_output(text);
}

void MainWindow::worker_thread_update_connection_msg(const QString& msg) {
    // The prompt is dropped altogether for this device: it reaches neither the label nor the
    // console.
    if (_selected_port_device == CORVANE_MODULE &&
        msg.contains(QStringLiteral("Please reset the device"))) {
        return;
    }
    _logger->debug("{}", msg.toStdString());
    // Messages arrive in fragments and are added to what the label shows, then only the text after
    // the last line feed is kept. For example, "Connecting to X... " plus "failed\nRetrying"
    // leaves "Retrying", and a fragment ending in a line feed leaves the label empty, ready for
    // the next one.
    QString status = _ui->lblConnectionStatus->text() + msg;
    const qsizetype lf = status.lastIndexOf(QLatin1Char('\n'));
    if (lf >= 0) status = status.mid(lf + 1);
    _ui->lblConnectionStatus->setText(status);
    activity_log(msg, true);
}

void MainWindow::worker_thread_port_found(const QString& display_name) {
    // Kept for worker_thread_update_connection_msg, which decides by this name whether to show the
    // reset prompt.
    _selected_port_device = display_name;
    const QString status = QStringLiteral("Connecting to ") + display_name + QStringLiteral("... ");
    // Replaces the label instead of adding to it, so the fragments that follow build on this text.
    _ui->lblConnectionStatus->setText(status);
    activity_log(QLatin1Char('\n') + status + QLatin1Char('\n'), true);
}

void MainWindow::apply_module_id(const QString& text) {
    _ui->lineEditDeviceId->setText(text);
    activity_log(QStringLiteral("Module ID: ") + text + QLatin1Char('\n'), false);
}

void MainWindow::apply_regcode(const QString& text) {
    _ui->lineEditRegCode->setText(text);
    activity_log(QStringLiteral("Registration Code: ") + text + QLatin1Char('\n'), false);
}

void MainWindow::apply_module_type(const QString& text) {
    _ui->lblModuleType->setText(text);
    activity_log(QStringLiteral("Module Type: ") + text + QLatin1Char('\n'), false);
}

void MainWindow::show_error(const QString& text) {
    // The console line first, with its own time stamp: the box may stay open for minutes.
    activity_log_line(QStringLiteral("Error: ") + text + QLatin1Char('\n'), true);
    display_error(this, text);
}

void MainWindow::activity_log_line(const QString& text, bool show_in_status) {
    begin_activity_line();
    activity_log(text, show_in_status);
}

// Sends an error to the first outcome that fits: the programming run of this worker fails; a
// failed log step becomes a unit report; the loss of an idle or booted unit is one quiet console
// line; an error with a known unit ID names the unit; the rest goes to a plain error box. An error
// from a worker that is no longer current can reach only the first and the last of these.
void MainWindow::worker_error(SerialWorker* worker, const QString& text) {
    const QString reason = text.trimmed();
    // Kept for disconnect_serial: if the thread then ends unasked with "port closed", the status
    // bar reads "Connection Lost: port closed".
    _last_worker_error = reason;
    // Compares the workers, so that a late error from an older one cannot fail a run that belongs
    // to its successor.
    if (_session->update_run() && _session->update_run()->worker == worker) {
        fail_update_run(reason);
        return;
    }
    const bool current = worker == _session->worker();
    // Closes an open purge run with this reason before the connection's end can close it with the
    // general one; does nothing when no purge is open.
    if (current) finish_purge_run(reason);
    const QString unit = _ui->lineEditDeviceId->text();
    // The log step that failed: the one the window asked for, or the one the worker was in when
    // it ended (a failed load reports its end before its error).
    QString log_step = _log_step;
    if (log_step.isEmpty() && current) {
        if (worker->state() == SerialWorker::SerialState::LOG_LOAD)
            log_step = QStringLiteral("log load");
        if (worker->state() == SerialWorker::SerialState::LOG_PURGE)
            log_step = QStringLiteral("log purge");
    }
    // CONNECTED is accepted as well because of a failed load: log_processing_done has by then
    // cleared _log_step and moved the window to CONNECTED, and the step comes from the worker's
    // own state, still LOG_LOAD. This test must stay ahead of the next one, which would report the
    // same error as a plain disconnection.
    if (current && !log_step.isEmpty() &&
        (_session->state() == UiState::LOG_PROCESSING || _session->state() == UiState::CONNECTED)) {
        UnitRecord record;
        record.module_id = unit;
        record.registration_code = _ui->lineEditRegCode->text();
        record.failed_step = log_step;
        record.error = reason;
        record.result = QStringLiteral("failed: ") + reason;
        const bool purge = log_step == QLatin1String("log purge");
        report_unit_failure(
            record,
            purge ? QStringLiteral("The module was asked to purge its log; it did not confirm.")
                  : QStringLiteral("The log was being read from the module; it was not loaded."),
            purge ? QStringLiteral("Purge the log again from the Device Logs tab (connect the unit "
                                   "again first if it was unplugged); the copy kept before the "
                                   "purge stays where the console says.")
                  : QStringLiteral("Choose Load From Device on the Device Logs tab again (connect "
                                   "the unit again first if it was unplugged); the log is also "
                                   "read at every connect."));
        return;
    }
    if (current &&
        (_session->state() == UiState::CONNECTED || _session->state() == UiState::BOOTING)) {
        // A finished or idle unit unplugged: the normal end of a unit, said quietly.
        activity_log_line(QStringLiteral("Unit %1 disconnected (%2)\n")
                              .arg(unit.isEmpty() ? QStringLiteral("unknown") : unit, reason));
        return;
    }
    // Reached, for example, when connecting fails after the module has reported its ID.
    if (current && !unit.isEmpty()) {
        activity_log_line(QStringLiteral("Error: ") + text + QLatin1Char('\n'), true);
        display_unit_error(QStringLiteral("Unit ") + unit + QStringLiteral(": ") + text);
        return;
    }
    show_error(text);
}

void MainWindow::update_chip_type(const QString& text) {
    if (text != QLatin1String(device::CHIP_TYPE_MODULE) &&
        text != QLatin1String(device::CHIP_TYPE_BLE)) {
        _logger->error("invalid chip_type: {}", text.toStdString());
        return;
    }
    // Only the two known types get this far, so an invalid report leaves the session's previous
    // type in place.
    _session->set_chip_type(text);
    // Not set_ui_state: the type can arrive while connecting, and the status label must keep its
    // text.
    update_ui_state();
}

void MainWindow::device_connected() {
    // A new unit: the last unit's verdict and bars go.
    clear_verdict();
    // update_ui_state_update leaves the bars visible while a verdict is shown, so those of the
    // previous unit can still be there and are hidden here.
    for (QWidget* bar : {static_cast<QWidget*>(_ui->progressBarSystemImage),
                         static_cast<QWidget*>(_ui->progressBarUserApp),
                         static_cast<QWidget*>(_ui->progressBarNetworkInfo),
                         static_cast<QWidget*>(_ui->progressBarBLE)}) {
        bar->setVisible(false);
    }
    activity_log(QStringLiteral("Connected\n"), true);
    set_ui_state(UiState::CONNECTED);
}

}  // namespace tandrel::app
