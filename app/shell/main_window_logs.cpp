// Device Logs tab, the parts that need the device: the log read from the module, its purge, and
// the RSSI values scanned from the log shown.
#include <QAction>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QTableView>
#include <QTimer>
#include <span>

#include "app/background_processes/serial_worker.h"
#include "app/logs_tab/log_files.h"
#include "app/logs_tab/log_filter_model.h"
#include "app/logs_tab/log_table_model.h"
#include "app/logs_tab/log_table_view.h"
#include "app/logs_tab/logs_tab_controller.h"
#include "app/logs_tab/rssi_scan.h"
#include "app/logs_tab/rssi_view_dialog.h"
#include "app/message_boxes/message_boxes.h"
#include "app/shell/main_window.h"
#include "app/update_tab/unit_record.h"
#include "common/qt_hash.h"
#include "common/qt_text.h"
#include "history/history_sync.h"
#include "history/unit_folder.h"
#include "ui_main.h"

namespace tandrel::app {

namespace {

// Reads and purges the module's log through the device worker, and scans the log on display for
// RSSI values. A request sets _log_step and the LOG_PROCESSING state, and the worker's
// log_processing_done signal ends both. Before a purge, start_log_purge saves the bytes last read
// from the device, and a copy that cannot be kept stops the purge. _purge_run holds the history
// record, which log_purge opens and finish_purge_run closes.
const QString NO_LOG_LOADED = QStringLiteral("No log loaded!");
const QString PURGE_QUESTION = QStringLiteral(
    "This will permanently erase the logs on the connected device. Are you sure you want to "
    "continue?");

}  // namespace

void MainWindow::log_load_device() {
    if (_session->worker() == nullptr) return;
    _session->worker()->perform_log_load();
    _log_step = QStringLiteral("log load");
    set_ui_state(UiState::LOG_PROCESSING);
}

void MainWindow::log_loaded(const QByteArray& log_bytes) {
    activity_log(QStringLiteral("Log loaded from device\n"));
    // Kept apart from the tab's own bytes, because a purge must copy what was read from the
    // device, not whatever log the tab shows.
    _device_log_bytes = log_bytes;
    _logs->apply_log_data(log_bytes);
}

void MainWindow::log_process_done() {
    set_ui_state(UiState::CONNECTED);
}

QString MainWindow::safe_purge_copy_path() const {
    return history::purge_copy_path(_ui->lineEditDeviceId->text(),
                                    QDateTime::currentDateTimeUtc());
}

// Returns nothing on success and the reason on failure; _purge_copy is set only once the file has
// been written.
std::optional<QString> MainWindow::keep_purge_copy(const QString& path, const QByteArray& bytes) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return QStringLiteral("Cannot create the folder ") + QFileInfo(path).absolutePath();
    if (auto error = save_bytes(path, bytes)) return error;
    const QString sha = QString::fromLatin1(sha256(byte_span(bytes)).toHex());
    activity_log(QStringLiteral("Module log kept before purge: %1 (%2 bytes, SHA-256 %3)\n")
                     .arg(path)
                     .arg(bytes.size())
                     .arg(sha));
    _purge_copy = history::LogPurge{path, sha};
    return std::nullopt;
}

void MainWindow::log_purge() {
    // A purge is still possible with no log or an empty one; the question then promises no copy.
    const bool has_copy = _device_log_bytes && !_device_log_bytes->isEmpty();
    // Worked out once, before the question: the path depends on the time, and the file must go
    // where the user was told.
    const QString copy_path = has_copy ? safe_purge_copy_path() : QString();
    QString question = PURGE_QUESTION;
    if (has_copy) {
        question += QStringLiteral("\n\nA copy of the module's log will be kept in ") +
                    QDir::toNativeSeparators(copy_path);
    }
    if (!display_ok_cancel(this, question)) return;
    // Checked after the box, since the unit may have been unplugged while it was open.
    if (_session->worker() == nullptr) return;
    PurgeRun purge;
    UnitRecord unit;
    unit.module_id = _ui->lineEditDeviceId->text();
    unit.registration_code = _ui->lineEditRegCode->text();
    unit.started = QDateTime::currentDateTime();
    purge.run = to_history_run(unit);
    purge.run.job = QStringLiteral("log purge");
    purge.clock.start();
    // Opened before the start, so that a purge stopped by a failed copy is recorded too.
    _purge_run = std::move(purge);
    if (const auto error = start_log_purge(copy_path)) {
        const QString message =
            QStringLiteral("The log was not purged: a copy of it could not be kept.\n") + *error;
        finish_purge_run(message);
        display_error(this, message);
        return;
    }
    if (!_purge_copy.copy_path.isEmpty()) _purge_run->run.purges.push_back(_purge_copy);
    set_ui_state(UiState::LOG_PROCESSING);
}

void MainWindow::finish_purge_run(const QString& error) {
    // The worker's success, its error, a lost connection and a failed start can all lead here; the
    // first one closes the run and later calls do nothing.
    if (!_purge_run) return;
    history::Run run = std::move(_purge_run->run);
    run.duration_ms = _purge_run->clock.elapsed();
    _purge_run.reset();
    // Derived from the measured duration, so the three fields agree: a start at 10:00:00 and 4200
    // ms give an end at 10:00:04.2.
    run.ended = run.started.addMSecs(run.duration_ms);
    run.result = error.isEmpty() ? QStringLiteral("pass") : QStringLiteral("fail");
    run.failed_step = error.isEmpty() ? QString() : QStringLiteral("purge");
    run.error_text = error.trimmed();
    const QString message = history::record_here(run);
    if (!message.isEmpty()) activity_log_line(message + QLatin1Char('\n'));
}

std::optional<QString> MainWindow::start_log_purge(const QString& copy_path) {
    // Emptied first, so that a purge without a copy does not list the copy of an earlier one.
    _purge_copy = {};
    if (_session->worker() == nullptr) return QStringLiteral("No device is connected.");
    // The module sits in its bootloader while connected and logs nothing, so the log read from
    // it is exactly what the purge erases.
    if (_device_log_bytes && !_device_log_bytes->isEmpty()) {
        if (const auto error = keep_purge_copy(copy_path, *_device_log_bytes))
            return save_failed_message(copy_path, *error);
    }
    _session->worker()->perform_log_purge();
    // Tells the log_processing_done handler that it must close the purge run.
    _log_step = QStringLiteral("log purge");
    return std::nullopt;
}

void MainWindow::log_convert_rssi() {
    if (!_logs->has_log()) {
        display_error(this, NO_LOG_LOADED);
        return;
    }
    const auto bytes = byte_span(*_logs->_logfile_bytes);
    const RssiScan scan = scan_rssi_bounded(bytes);
    std::vector<std::int32_t> values;
    values.reserve(scan.samples.size());
    for (const auto& sample : scan.samples) values.push_back(sample.value);
    RSSIViewDialog dialog(this, std::move(values), _logs->_logfile_filename,
                          rssi_sample_times(bytes, scan.samples));
    // The note goes in before exec(), which returns only when the dialog is closed.
    if (scan.truncated()) {
        const QString note = rssi_truncation_note(scan);
        activity_log(note + QLatin1Char('\n'));
        dialog.show_note(note);
    }
    dialog.exec();
}

}  // namespace tandrel::app
