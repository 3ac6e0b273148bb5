#include "app/connection/connection_controller.h"

#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QPushButton>
#include <QTextCursor>
#include <QTimer>

#include "app/background_processes/serial_worker.h"
#include "app/connection/device_list.h"
#include "app/connection/device_output.h"
#include "app/connection/device_session.h"
#include "app/connection/tab_host.h"
#include "app/logs_tab/log_files.h"
#include "app/message_boxes/message_boxes.h"
#include "ui_main.h"

namespace tandrel::app {

namespace {

const QString HELP_TEXT = QStringLiteral(
    "Select \"Auto\" for devices that don't have dedicated reset functions or buttons - i.e. "
    "Zentrik Ostrel, Zentrik Corvane, or custom boards depending on the design: press Connect, "
    "then plug the device in (or unplug it and plug it in again).\n\n"
    "If the device is plugged in already and can be reset by hand, choose its port in the list "
    "instead, such as /dev/ttyUSB0: Zentrik Module; Connect then uses that port at once.");

// Compared for equality with the display name that port_found delivers, so it must match that text
// letter for letter.
const QString CORVANE_MODULE = QStringLiteral("Zentrik Corvane Module");

}  // namespace

// The device signals are connected once, to the session and not to a worker, so replacing a worker
// needs no rewiring here; serial_worker_init() connects just the thread's finished signal for each
// new one.
ConnectionController::ConnectionController(Ui_main* form, QWidget* window,
                                           const QString* last_browsed_path, DeviceSession* session,
                                           TabHost* host)
    : QObject(window),
      _logger(tandrel::logging::get("MainWindow")),
      _form(form),
      _window(window),
      _last_browsed_path(last_browsed_path),
      _session(session),
      _host(host) {
    using C = ConnectionController;
    connect(session, &DeviceSession::update_console, this, &C::worker_thread_update_console);
    connect(session, &DeviceSession::serial_console, this, &C::worker_thread_serial_console);
    connect(session, &DeviceSession::connection_msg, this, &C::worker_thread_update_connection_msg);
    connect(session, &DeviceSession::port_found, this, &C::worker_thread_port_found);
    connect(session, &DeviceSession::update_module_id, this, &C::apply_module_id);
    connect(session, &DeviceSession::update_reg_code, this, &C::apply_regcode);
    connect(session, &DeviceSession::update_module_type, this, &C::apply_module_type);
    connect(session, &DeviceSession::update_error, this, &C::worker_error);
    connect(session, &DeviceSession::update_chip_type, this, &C::update_chip_type);
    // A connect's end counts only while connecting: a worker that is ending or booting never
    // shows "Connected - Ready".
    connect(session, &DeviceSession::device_connected, this, [this] {
        if (_session->state() == UiState::CONNECTING) device_connected();
    });

    auto& ui = *_form;
    // Beyond this limit the oldest lines drop out of the view. Saving writes what the view still
    // holds, while a recording keeps every chunk that arrived since it was started.
    ui.consoleSerial->setMaximumBlockCount(DEVICE_OUTPUT_MAX_LINES);

    _output_timestamps = new QCheckBox(QStringLiteral("Time stamps"), ui.tabDeviceOutput);
    _output_timestamps->setObjectName(QStringLiteral("checkBoxOutputTimestamps"));
    _output_timestamps->setToolTip(QStringLiteral("Begin each line of output with the time"));
    _output_save = new QPushButton(QStringLiteral("Save..."), ui.tabDeviceOutput);
    _output_save->setObjectName(QStringLiteral("btnOutputSave"));
    _output_save->setToolTip(QStringLiteral("Save the output shown to a file"));
    _output_record = new QCheckBox(QStringLiteral("Write to file"), ui.tabDeviceOutput);
    _output_record->setObjectName(QStringLiteral("checkBoxOutputRecord"));
    _output_record->setToolTip(
        QStringLiteral("Write the output to a file as it arrives, e.g. a unit's boot log"));
    // The index is taken once and each insertion pushes the earlier ones to the right, so the
    // order on screen is the reverse of the calls: time stamps, save, write to file, then the
    // clear button.
    const int clear_at = ui.horizontalLayout->indexOf(ui.btnOutputClear);
    ui.horizontalLayout->insertWidget(clear_at, _output_record);
    ui.horizontalLayout->insertWidget(clear_at, _output_save);
    ui.horizontalLayout->insertWidget(clear_at, _output_timestamps);
    connect(_output_save, &QPushButton::clicked, this, &ConnectionController::save_device_output);
    // The clicked signal fires for the user's clicks but not for setChecked(), so the code below
    // can untick the box without calling record_device_output() again.
    connect(_output_record, &QCheckBox::clicked, this, &ConnectionController::record_device_output);

    _reconnect_automatically =
        new QCheckBox(QStringLiteral("Reconnect automatically"), ui.centralwidget);
    _reconnect_automatically->setObjectName(QStringLiteral("checkBoxReconnectAutomatically"));
    _reconnect_automatically->setToolTip(
        QStringLiteral("With \"Auto\": after a unit is unplugged, connect to the next one "
                       "plugged in"));
    ui.horizontalLayoutConnect->addWidget(_reconnect_automatically);
}

ConnectionController::~ConnectionController() = default;

bool ConnectionController::reconnect_automatically() const {
    return _reconnect_automatically->isChecked();
}

void ConnectionController::set_reconnect_automatically(bool on) {
    _reconnect_automatically->setChecked(on);
}

// The emptied view begins a new line, even if the last chunk received stopped in the middle of
// one.
void ConnectionController::clear_output() {
    _form->consoleSerial->clear();
    _output_at_line_start = true;
}

// Text arrives in chunks that may end anywhere in a line, so whether the next chunk begins a line
// is remembered between calls. The view and the recording get the same text, time stamps included.
void ConnectionController::append_device_output(const QString& text) {
    QString shown = text;
    if (_output_timestamps->isChecked()) {
        const QString stamp =
            QDateTime::currentDateTime().toString(QStringLiteral("[HH:mm:ss.zzz] "));
        shown = stamp_output_lines(text, stamp, _output_at_line_start);
    } else if (!text.isEmpty()) {
        // Kept up to date with time stamps off as well: after "abc" without a line feed the flag
        // is false, so if stamps are switched on now, the rest of that line still counts as a
        // continuation. An empty chunk leaves the flag alone.
        _output_at_line_start = text.endsWith(QLatin1Char('\n'));
    }
    QTextCursor cursor = _form->consoleSerial->textCursor();
    // The cursor is a copy of the view's and may carry the user's selection, which insertText()
    // would replace. Moving it to the end first drops the selection and makes the text append
    // wherever the user has clicked.
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(shown);
    _form->consoleSerial->setTextCursor(cursor);
    if (_output_record_file) {
        const QByteArray bytes = shown.toUtf8();
        // QFile buffers its writes, so a full disk may show only at the flush. Flushing each chunk
        // reports the failure when it happens and hands the output so far to the system.
        if (_output_record_file->write(bytes) != bytes.size() || !_output_record_file->flush()) {
            stop_recording_device_output(_output_record_file->errorString());
        }
    }
}

void ConnectionController::save_device_output() {
    const QString path = QFileDialog::getSaveFileName(
        _window, QStringLiteral("Save Device Output As"),
        QDir(*_last_browsed_path).filePath(QStringLiteral("device_output.log")),
        QStringLiteral("Text Log (*.log);;Text (*.txt);;All Files (*)"), nullptr,
        QFileDialog::DontUseNativeDialog);
    if (path.isEmpty()) return;
    // Saves the text as shown, in UTF-8, with whatever time stamps the lines were given on
    // arrival. save_bytes() gives back an error text, or nothing when the file was written.
    if (const auto error = save_bytes(path, _form->consoleSerial->toPlainText().toUtf8())) {
        display_error(_window, save_failed_message(path, *error));
        return;
    }
    display_info(_window, saved_message(path));
}

// The click has already changed the box when this runs, so `on` is the new state. Each way out
// that does not start a recording has to untick the box again, or it would claim a file that is
// not being written.
void ConnectionController::record_device_output(bool on) {
    if (!on) {
        if (_output_record_file) {
            emit activity(QStringLiteral("Device output no longer written to ") +
                          _output_record_file->fileName() + QLatin1Char('\n'));
            // Destroying the file object closes the file, so its name is read for the message
            // first.
            _output_record_file.reset();
        }
        return;
    }
    // No question about overwriting is asked, because an existing file is added to and not
    // replaced.
    const QString path = QFileDialog::getSaveFileName(
        _window, QStringLiteral("Write Device Output To"),
        QDir(*_last_browsed_path).filePath(QStringLiteral("device_output.log")),
        QStringLiteral("Text Log (*.log);;Text (*.txt);;All Files (*)"), nullptr,
        QFileDialog::DontUseNativeDialog | QFileDialog::DontConfirmOverwrite);
    if (path.isEmpty()) {
        _output_record->setChecked(false);
        return;
    }
    auto file = std::make_unique<QFile>(path);
    // Appending keeps what an earlier session wrote: a unit's log may span several runs.
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append)) {
        _output_record->setChecked(false);
        display_error(_window, QStringLiteral("Writing to ") + QFileInfo(path).fileName() +
                                   QStringLiteral(" failed:\n") + file->errorString());
        return;
    }
    // The member is set only once the file is open: append_device_output() takes a non-null
    // pointer to mean that it can write.
    _output_record_file = std::move(file);
    emit activity(QStringLiteral("Device output written to ") + path + QLatin1Char('\n'));
}

// Ends a recording after a failed write. The name is read before the file object goes, and the
// caller passes the reason as a string of its own, so it outlives the file.
void ConnectionController::stop_recording_device_output(const QString& reason) {
    const QString name = _output_record_file ? _output_record_file->fileName() : QString();
    _output_record_file.reset();
    _output_record->setChecked(false);
    emit error(QStringLiteral("Writing the device output to ") + name +
               QStringLiteral(" failed:\n") + reason);
}

// --- the worker ---

void ConnectionController::serial_worker_init() {
    auto* worker = _session->create_worker();
    // Connected before the start, so that even a worker that ends at once is noticed. The slot
    // belongs to an object of the GUI thread and therefore runs there.
    connect(worker, &QThread::finished, this, &ConnectionController::cleanup_serial_work);
    worker->start();
}

// Runs when a worker's thread has ended and sorts out why. Disconnect sets end_requested: a clean
// end. Cancelling a connect only stops the worker: a lost connection without reconnect. An
// unplugged unit sets neither: a lost connection that may reconnect.
void ConnectionController::cleanup_serial_work() {
    // Only the current worker's end counts; an older one has been dealt with already.
    if (sender() && sender() != _session->worker()) return;
    // A cancelled connect ends as lost (a fresh worker follows), but the user chose to stop it:
    // no automatic reconnect.
    const bool cancelled = _session->worker() && _session->worker()->stop_requested();
    disconnect_serial(!_session->end_requested(), !cancelled);
}

void ConnectionController::disconnect_serial(bool error, bool may_reconnect) {
    _session->forget_worker();
    if (error) serial_worker_init();
    _session->set_log_step({});
    _host->set_ui_state(UiState::DISCONNECTED);
    if (!error) return;
    _form->lblConnectionStatus->setText(QStringLiteral("Connection Lost"));
    // Whatever the status bar said last ("Connected", a step) is over.
    _host->show_status_message(_last_worker_error.isEmpty()
                                   ? QStringLiteral("Connection Lost")
                                   : QStringLiteral("Connection Lost: ") + _last_worker_error);
    _last_worker_error.clear();
    // Production: one unit after another. The next unit plugged in connects by itself.
    if (may_reconnect && reconnect_automatically() && _last_connect_key == PORT_AUTO_NAME) {
        QTimer::singleShot(0, this, [this] {
            if (_session->state() != UiState::DISCONNECTED) return;
            _host->activity_log(QStringLiteral("Reconnecting automatically\n"));
            _form->comboBoxSerialDevice->setCurrentIndex(0);
            connect_clicked();
        });
    }
}

void ConnectionController::shutdown_serial_worker() {
    // Gives up after the time limit: a worker that has not ended by then is only logged, and the
    // caller is not told.
    if (!_session->shutdown(SERIAL_WORKER_CLOSE_WAIT_MS)) {
        _logger->warn("the device worker is still ending");
    }
}

// --- buttons ---

void ConnectionController::connect_clicked() {
    // One button serves all states: it connects when disconnected, cancels a connect in progress,
    // disconnects an established connection, and does nothing while an end is already under way.
    switch (_session->state()) {
        case UiState::DISCONNECTED: {
            const auto port = _host->chosen_port();
            if (!port) return;
            const std::optional<QString> key = port->first;
            const QJsonObject& detail = port->second;
            // The state changes before the request goes out, because the end of a connect is
            // ignored in any state but CONNECTING.
            _host->set_ui_state(UiState::CONNECTING);
            _host->activity_log(QStringLiteral("Attempting to connecting to ") + *key +
                                QLatin1Char('\n'));
            // Remembered for disconnect_serial(), which reconnects by itself only if the last
            // choice was "Auto"; a port chosen by name is not tried again.
            _last_connect_key = *key;
            // There is no worker after a requested disconnect, while after a lost connection a
            // fresh one is already waiting.
            if (!_session->worker()) serial_worker_init();
            try {
                // Only queues the request and returns at once; success and failure arrive later as
                // signals. The exception concerns solely a detail the worker refuses, and it is
                // thrown here on the GUI thread.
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
                _host->set_ui_state(UiState::DISCONNECTED);
                _host->show_error(message);
            }
            return;
        }
        case UiState::CONNECTING:
            _host->activity_log(QStringLiteral(" cancelled\n"));
            _host->set_ui_state(UiState::DISCONNECTING);
            // Not a requested end: the window shows "Connection Lost" and makes a fresh worker.
            if (_session->worker()) _session->worker()->request_stop();
            return;
        case UiState::CONNECTED:
        case UiState::PROGRAMMING:
        case UiState::BOOTING:
        // A log that never finishes loading must not hold the connection.
        case UiState::LOG_PROCESSING:
            _host->activity_log(QStringLiteral("Disconnecting\n"));
            _host->set_ui_state(UiState::DISCONNECTING);
            // Set before the stop, since cleanup_serial_work() reads it when the thread ends and
            // would otherwise report a lost connection.
            _session->set_end_requested(true);
            // The window stays in DISCONNECTING until the worker's thread has ended.
            if (_session->worker()) {
                _session->worker()->request_stop();
            } else {
                // Without a worker no finished signal will come, so the disconnect is completed
                // directly.
                disconnect_serial(false);
            }
            return;
        case UiState::DISCONNECTING:
            // The stop has been requested already and the thread's end will change the state, so
            // further clicks are ignored.
            return;
    }
}

void ConnectionController::connect_help_clicked() {
    display_message(_window, QStringLiteral("Help"), HELP_TEXT);
}

void ConnectionController::boot_device() {
    if (!_session->worker()) {
        _host->activity_log(QStringLiteral("No device connected"));
        return;
    }
    _host->set_ui_state(UiState::BOOTING);
    _session->worker()->perform_boot();
}

// --- worker signals ---

void ConnectionController::worker_thread_update_console(const QString& text) {
    _logger->debug("{}", text.toStdString());
    _host->activity_log(text, false);
}

void ConnectionController::worker_thread_serial_console(const QString& text) {
    append_device_output(text);
}

void ConnectionController::worker_thread_update_connection_msg(const QString& msg) {
    // For this device the prompt to reset is dropped entirely, from the status, the activity log
    // and the debug log. The name compared is the one from the last port_found, so the filter
    // depends on that signal coming before the prompt.
    if (_selected_port_device == CORVANE_MODULE &&
        msg.contains(QStringLiteral("Please reset the device"))) {
        return;
    }
    _logger->debug("{}", msg.toStdString());
    // Messages come in pieces that build up one status line, and the label keeps just what follows
    // the last line feed. "Connecting... " plus "ok" gives "Connecting... ok"; a further
    // "\nReading" leaves "Reading", and a piece ending in a line feed empties the label.
    QString status = _form->lblConnectionStatus->text() + msg;
    const qsizetype lf = status.lastIndexOf(QLatin1Char('\n'));
    if (lf >= 0) status = status.mid(lf + 1);
    _form->lblConnectionStatus->setText(status);
    _host->activity_log(msg, true);
}

void ConnectionController::worker_thread_port_found(const QString& display_name) {
    _selected_port_device = display_name;
    // Replaces the status instead of adding to it. The trailing space leaves room for the pieces
    // that worker_thread_update_connection_msg() appends.
    const QString status = QStringLiteral("Connecting to ") + display_name + QStringLiteral("... ");
    _form->lblConnectionStatus->setText(status);
    _host->activity_log(QLatin1Char('\n') + status + QLatin1Char('\n'), true);
}

void ConnectionController::apply_module_id(const QString& text) {
    // The field is more than display: worker_error() reads it back to name the unit in its
    // reports.
    _form->lineEditDeviceId->setText(text);
    _host->activity_log(QStringLiteral("Module ID: ") + text + QLatin1Char('\n'), false);
}

void ConnectionController::apply_regcode(const QString& text) {
    _form->lineEditRegCode->setText(text);
    _host->activity_log(QStringLiteral("Registration Code: ") + text + QLatin1Char('\n'), false);
}

void ConnectionController::apply_module_type(const QString& text) {
    _form->lblModuleType->setText(text);
    _host->activity_log(QStringLiteral("Module Type: ") + text + QLatin1Char('\n'), false);
}

void ConnectionController::worker_error(SerialWorker* worker, const QString& text) {
    const QString reason = text.trimmed();
    _last_worker_error = reason;
    // A programming run's failure was told with its RESULT: the Update tab's box, not another.
    if (_session->error_ended_run()) return;
    const bool current = worker == _session->worker();
    const QString unit = _form->lineEditDeviceId->text();
    // The log step that failed: the one the window asked for, or the one the worker was in when
    // it ended (a failed load reports its end before its error).
    QString log_step = _session->log_step();
    if (log_step.isEmpty() && current) {
        if (worker->state() == SerialWorker::SerialState::LOG_LOAD)
            log_step = QStringLiteral("log load");
        if (worker->state() == SerialWorker::SerialState::LOG_PURGE)
            log_step = QStringLiteral("log purge");
    }
    if (current && !log_step.isEmpty() &&
        (_session->state() == UiState::LOG_PROCESSING || _session->state() == UiState::CONNECTED)) {
        engine::RunSummary record;
        record.module_id = unit;
        record.registration_code = _form->lineEditRegCode->text();
        record.failed_step = log_step;
        record.error = reason;
        record.result = QStringLiteral("failed: ") + reason;
        const bool purge = log_step == QLatin1String("log purge");
        _host->report_unit_failure(record, engine::log_step_how_far_text(purge),
                                   engine::log_step_next_text(purge));
        return;
    }
    if (current &&
        (_session->state() == UiState::CONNECTED || _session->state() == UiState::BOOTING)) {
        // A finished or idle unit unplugged: the normal end of a unit, said quietly.
        _host->activity_log_line(
            QStringLiteral("Unit %1 disconnected (%2)\n")
                .arg(unit.isEmpty() ? QStringLiteral("unknown") : unit, reason));
        return;
    }
    if (current && !unit.isEmpty()) {
        _host->activity_log_line(QStringLiteral("Error: ") + text + QLatin1Char('\n'), true);
        _host->display_unit_error(QStringLiteral("Unit ") + unit + QStringLiteral(": ") + text);
        return;
    }
    _host->show_error(text);
}

void ConnectionController::update_chip_type(const QString& text) {
    // An unknown type is logged and leaves both the session's chip type and the window as they
    // were.
    if (text != QLatin1String(device::CHIP_TYPE_MODULE) &&
        text != QLatin1String(device::CHIP_TYPE_BLE)) {
        _logger->error("invalid chip_type: {}", text.toStdString());
        return;
    }
    _session->set_chip_type(text);
    _host->update_ui_state();
}

// Reached only through the check in the constructor, that is while CONNECTING. Setting CONNECTED
// at the end closes that check again, so a repeated signal without a new connect has no effect.
void ConnectionController::device_connected() {
    // A new unit: the last unit's verdict and bars go.
    _host->clear_verdict();
    for (QWidget* bar : {static_cast<QWidget*>(_form->progressBarSystemImage),
                         static_cast<QWidget*>(_form->progressBarUserApp),
                         static_cast<QWidget*>(_form->progressBarNetworkInfo),
                         static_cast<QWidget*>(_form->progressBarBLE)}) {
        bar->setVisible(false);
    }
    _host->activity_log(QStringLiteral("Connected\n"), true);
    _host->set_ui_state(UiState::CONNECTED);
}

}  // namespace tandrel::app
