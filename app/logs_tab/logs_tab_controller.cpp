/*
 * Runs the Device Logs tab, from its menus and filter box to loading, saving and purging. Bytes
 * arrive through the session's log_load signal or from the file loader, and both paths end in
 * apply_log_data, which stores them and feeds the table model; a filter proxy sits between that
 * model and the view. Saving, text export and the RSSI scan work from the stored bytes, while the
 * CSV export takes the rows the proxy shows. Device loads and purges are requests to the session's
 * worker: they put the window in LOG_PROCESSING, and log_processing_done brings it back to
 * CONNECTED.
 */
#include "app/logs_tab/logs_tab_controller.h"

#include "engine/records.h"

#ifdef __linux__
#include <malloc.h>
#endif

#include <QAction>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QStandardPaths>
#include <QTableView>
#include <QTimer>

#include "app/background_processes/serial_worker.h"
#include "app/connection/device_session.h"
#include "app/connection/tab_host.h"
#include "app/logs_tab/log_files.h"
#include "app/logs_tab/log_filter_model.h"
#include "app/logs_tab/log_table_model.h"
#include "app/logs_tab/log_table_view.h"
#include "app/logs_tab/rssi_scan.h"
#include "app/logs_tab/rssi_view_dialog.h"
#include "app/message_boxes/message_boxes.h"
#include "common/qt_hash.h"
#include "common/qt_text.h"
#include "common/unit_folder.h"
#include "history/history_sync.h"
#include "ui_main.h"

namespace tandrel::app {

namespace {

// Typing in the filter box re-filters once the user pauses, not on every key of a long log.
constexpr int FILTER_DELAY_MS = 250;
// Allocations from this size up get pages of their own, returned to the system when freed.
[[maybe_unused]] constexpr int LARGE_BUFFER_BYTES = 1 << 20;

const QString NO_LOG_LOADED = QStringLiteral("No log loaded!");
const QString PURGE_QUESTION = QStringLiteral(
    "This will permanently erase the logs on the connected device. Are you sure you want to "
    "continue?");

}  // namespace

LogsTabController::LogsTabController(Ui_main* form, QWidget* window, QString* last_browsed_path,
                                     DeviceSession* session, TabHost* host)
    : QObject(window),
      _form(form),
      _window(window),
      _last_browsed_path(last_browsed_path),
      _session(session),
      _host(host) {
    // The state is checked first because it may have changed while the worker was busy; going to
    // CONNECTED regardless would overwrite that newer state. The step text is cleared in either
    // case.
    connect(session, &DeviceSession::log_processing_done, this, [this] {
        _session->set_log_step({});
        if (_session->state() == UiState::LOG_PROCESSING) log_process_done();
    });
    connect(session, &DeviceSession::log_load, this, &LogsTabController::log_loaded);
    connect(session, &DeviceSession::purge_copy_kept, this, &LogsTabController::purge_copy_kept);
    connect(session, &DeviceSession::purge_ended, this, &LogsTabController::record_purge);
    // Neither QMenu::addAction nor setMenu takes ownership, so the actions and menus get the
    // window as parent and are deleted with it. The actions made with false need a log and wait
    // for update_log_actions.
    auto make = [window](const char* text, bool enabled) {
        auto* action = new QAction(QString::fromUtf8(text), window);
        action->setEnabled(enabled);
        return action;
    };
    logMenuActionLoadDevice = make("Load From Device", true);
    logMenuActionLoadFile = make("Load From File", true);
    logMenuActionSaveFile = make("Save To File", false);
    logMenuActionExportTextFile = make("Export Text File", false);
    logMenuActionExportCsv = make("Export Table as CSV", false);
    logMenuActionPurge = make("Purge Device Log", true);
    logMenuActionRSSI = make("Convert RSSI", false);
    auto* load = new QMenu(window);
    load->addAction(logMenuActionLoadDevice);
    load->addAction(logMenuActionLoadFile);
    _form->logMenuLoad->setMenu(load);
    auto* save = new QMenu(window);
    save->addAction(logMenuActionSaveFile);
    save->addAction(logMenuActionExportTextFile);
    save->addAction(logMenuActionExportCsv);
    _form->logMenuSave->setMenu(save);
    auto* options = new QMenu(window);
    options->addAction(logMenuActionPurge);
    options->addAction(logMenuActionRSSI);
    _form->logMenuOptions->setMenu(options);
    // Load From Device, Purge and Convert RSSI are the window's: they need the device.
    connect(logMenuActionLoadFile, &QAction::triggered, this, &LogsTabController::log_load_file);
    connect(logMenuActionSaveFile, &QAction::triggered, this, &LogsTabController::log_save_file);
    connect(logMenuActionExportTextFile, &QAction::triggered, this,
            &LogsTabController::log_export_text_file);
    connect(logMenuActionExportCsv, &QAction::triggered, this, &LogsTabController::log_export_csv);

#ifdef __linux__
    // A log of many MiB is read, copied and decoded on several threads. glibc raises its mmap
    // threshold after each such buffer is freed, so the next ones land in its arenas, which keep
    // them: every load would add its size to the window. A fixed threshold (process-wide) gives
    // large buffers back to the system when they are freed.
    ::mallopt(M_MMAP_THRESHOLD, LARGE_BUFFER_BYTES);
#endif
    // The order matters here: the row fitter follows the model the view has when it is built, so
    // setModel must come before it.
    QTableView* table = _form->logViewTable;
    _log_model = new LogTableModel(window);
    _log_filter = new LogFilterModel(window);
    _log_filter->setSourceModel(_log_model);
    table->setModel(_log_filter);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    new LogRowFitter(table);
    fit_log_columns(*table);

    _log_filter_edit = new QLineEdit(_form->tabLogs);
    _log_filter_edit->setObjectName(QStringLiteral("logFilterEdit"));
    _log_filter_edit->setPlaceholderText(QStringLiteral("Filter by event name or text"));
    _log_filter_edit->setClearButtonEnabled(true);
    _log_filter_edit->setMinimumWidth(240);
    // The index counts the items the form already put in this layout, so rearranging that row in
    // the form also moves the filter box.
    _form->horizontalLayout_4->insertWidget(3, _log_filter_edit);
    _log_filter_timer = new QTimer(this);
    _log_filter_timer->setSingleShot(true);
    _log_filter_timer->setInterval(FILTER_DELAY_MS);
    // Starting a running QTimer restarts it, so each change pushes the filtering back: keys at 0,
    // 100 and 200 ms give one filter run at about 450 ms. The empty qOverload picks start()
    // without arguments from its overloads.
    connect(_log_filter_edit, &QLineEdit::textChanged, _log_filter_timer,
            qOverload<>(&QTimer::start));
    // The text is read when the timer fires, not when it was started, so the filter gets the
    // latest contents of the box.
    connect(_log_filter_timer, &QTimer::timeout, this,
            [this] { _log_filter->set_filter_text(_log_filter_edit->text()); });

    _log_loader = new LogFileLoader(window);
    connect(_log_loader, &LogFileLoader::loaded, this, &LogsTabController::log_file_loaded);
    connect(_log_loader, &LogFileLoader::failed, this, &LogsTabController::log_file_failed);
}

// Loading an empty log disables these actions again, since has_log() wants at least one byte and
// not just a stored value.
void LogsTabController::update_log_actions() {
    for (QAction* action : {logMenuActionSaveFile, logMenuActionExportTextFile,
                            logMenuActionExportCsv, logMenuActionRSSI}) {
        action->setEnabled(has_log());
    }
}

// The one place where the shown log changes. The bytes must be stored before update_log_actions,
// which reads them through has_log(), and the model must be filled before its rows are counted and
// the columns fitted. The count comes from the source model, so an active filter does not lower
// it. Assigning a QByteArray shares its buffer, so keeping a large log here does not duplicate it.
void LogsTabController::apply_log_data(const QByteArray& log_bytes) {
    _logfile_bytes = log_bytes;
    _log_model->set_log(log_bytes);
    emit activity(QStringLiteral("Found %1 log entries\n").arg(_log_model->rowCount()));
    fit_log_columns(*_form->logViewTable);
    update_log_actions();
}

void LogsTabController::log_load_file() {
    const QString path = QFileDialog::getOpenFileName(
        _window, QStringLiteral("Select Log File"), *_last_browsed_path,
        QStringLiteral("Binary log files (*.bin);;All Files (*.*)"), nullptr,
        QFileDialog::DontUseNativeDialog);
    // An empty path means the chooser was cancelled. Otherwise the folder is remembered before the
    // load starts, so the next chooser opens there even if this file cannot be read.
    if (path.isEmpty()) return;
    *_last_browsed_path = QFileInfo(path).absolutePath();
    // Read off the GUI thread; the log shown stays until the new one is in.
    _log_loader->load(path);
}

// The path is stored only here, after a successful read, so a failed load leaves the name of the
// earlier file in place. log_convert_rssi hands it to its dialog.
void LogsTabController::log_file_loaded(const QString& path, const QByteArray& bytes) {
    apply_log_data(bytes);
    _logfile_filename = path;
    emit activity(QStringLiteral("Log loaded from file: ") + path + QLatin1Char('\n'));
}

// Touches neither the stored bytes nor the model, so the log shown before the failed load stays
// usable.
void LogsTabController::log_file_failed(const QString&, const QString& error) {
    display_error(_window, load_failed_message(error));
}

// Writes the stored bytes unchanged, whatever the filter hides. The has_log() check is repeated
// although the action is disabled without a log: this is a public slot, and dereferencing the
// empty optional further down would be undefined behaviour.
void LogsTabController::log_save_file() {
    if (!has_log()) {
        display_error(_window, NO_LOG_LOADED);
        return;
    }
    const QString path = QFileDialog::getSaveFileName(
        _window, QStringLiteral("Save Log File As"), QStringLiteral("log.bin"),
        QStringLiteral("Binary Log (*.bin)"), nullptr, QFileDialog::DontUseNativeDialog);
    if (path.isEmpty()) return;
    // The helper returns an error text on failure and nothing on success, so entering the branch
    // means the save failed.
    if (const auto error = save_bytes(path, *_logfile_bytes)) {
        display_error(_window, save_failed_message(path, *error));
        return;
    }
    display_info(_window, saved_message(path));
    emit activity(QStringLiteral("Log saved to file: ") + path + QLatin1Char('\n'));
}

// Exports the whole stored log; unlike the CSV export, it does not go through the filter proxy.
void LogsTabController::log_export_text_file() {
    if (!has_log()) {
        display_error(_window, NO_LOG_LOADED);
        return;
    }
    const QString path = QFileDialog::getSaveFileName(
        _window, QStringLiteral("Export Log Text File As"), QStringLiteral("export.log"),
        QStringLiteral("Text Log (*.log);;Text Log (*.txt)"), nullptr,
        QFileDialog::DontUseNativeDialog);
    if (path.isEmpty()) return;
    if (const auto error = export_log_text(path, *_logfile_bytes)) {
        display_error(_window, save_failed_message(path, *error));
        return;
    }
    display_info(_window, saved_message(path));
    emit activity(QStringLiteral("Log exported to: ") + path + QLatin1Char('\n'));
}

void LogsTabController::log_export_csv() {
    if (!has_log()) {
        display_error(_window, NO_LOG_LOADED);
        return;
    }
    const QString path = QFileDialog::getSaveFileName(
        _window, QStringLiteral("Export Log Table As"), QStringLiteral("log.csv"),
        QStringLiteral("CSV Table (*.csv)"), nullptr, QFileDialog::DontUseNativeDialog);
    if (path.isEmpty()) return;
    // The rows as shown: a filter in the box narrows the export too.
    if (const auto error =
            save_file(path, [this](QIODevice& out) { return write_csv(out, *_log_filter); })) {
        display_error(_window, save_failed_message(path, *error));
        return;
    }
    display_info(_window, saved_message(path));
    emit activity(QStringLiteral("Log table exported to: ") + path + QLatin1Char('\n'));
}

// Only asks for the log and returns. The bytes come back later through log_loaded, and the
// LOG_PROCESSING state set here is the one the log_processing_done handler looks for before it
// returns to CONNECTED.
void LogsTabController::log_load_device() {
    if (_session->worker() == nullptr) return;
    _session->worker()->perform_log_load();
    _session->set_log_step(QStringLiteral("log load"));
    _host->set_ui_state(UiState::LOG_PROCESSING);
}

// The bytes are kept a second time because _logfile_bytes is replaced when a file is loaded, while
// log_purge still needs to know whether a log was read from the device.
void LogsTabController::log_loaded(const QByteArray& log_bytes) {
    emit activity(QStringLiteral("Log loaded from device\n"));
    _device_log_bytes = log_bytes;
    apply_log_data(log_bytes);
}

// Called from the log_processing_done handler after its state check; calling it without that check
// could replace a state set in the meantime.
void LogsTabController::log_process_done() {
    _host->set_ui_state(UiState::CONNECTED);
}

// The result depends on the current time and on the device ID field, so two calls can give
// different paths. A caller that both shows and uses the path should call this once and keep the
// string, as log_purge does.
QString LogsTabController::safe_purge_copy_path() const {
    // The data folder as Qt names it for this application (the same folder as data_folder()'s
    // for the window's names).
    const std::string data =
        QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation).toStdString();
    const auto path = purge_copy_path(_form->lineEditDeviceId->text().toStdString(),
                                      std::chrono::system_clock::now(), units_root(data));
    return QString::fromStdString(path.string());
}

// Runs when the session reports that the copy was kept. start_log_purge cleared _purge_copy
// beforehand, so a path found there belongs to the latest request.
void LogsTabController::purge_copy_kept(const QString& path, qint64 size, const QString& sha) {
    emit activity(QStringLiteral("Module log kept before purge: %1 (%2 bytes, SHA-256 %3)\n")
                      .arg(path)
                      .arg(size)
                      .arg(sha));
    _purge_copy = history::LogPurge{path, sha};
}

// The question mentions the copy only if a non-empty log has been read from the device, but the
// path goes to the worker either way. The same string is shown and passed on, so the user sees the
// place really asked for.
void LogsTabController::log_purge() {
    const bool has_copy = _device_log_bytes && !_device_log_bytes->isEmpty();
    const QString copy_path = safe_purge_copy_path();
    QString question = PURGE_QUESTION;
    if (has_copy) {
        question += QStringLiteral("\n\nA copy of the module's log will be kept in ") +
                    QDir::toNativeSeparators(copy_path);
    }
    if (!display_ok_cancel(_window, question)) return;
    // Checked after the question because the modal box runs an event loop, during which the
    // connection can go away.
    if (_session->worker() == nullptr) return;
    if (const auto error = start_log_purge(copy_path)) {
        display_error(_window, *error);
        return;
    }
    // Set only once the request was accepted; after an error no completion signal would follow to
    // leave this state.
    _host->set_ui_state(UiState::LOG_PROCESSING);
}

// Writes the result as a record and stays silent on success. If recording fails, the reason
// becomes a line in the activity log, without a dialog.
void LogsTabController::record_purge(const engine::Event& result) {
    const engine::RecordWriter writer(
        engine::RecordContext{QStringLiteral("tandrel"), QStringLiteral("log purge"), {}, {}, {}});
    const engine::RecordOutcome outcome = writer.write(result);
    if (!outcome.recorded) _host->activity_log_line(outcome.message + QLatin1Char('\n'));
}

// Clears the previous copy before anything else, so purge_copy() cannot report an older one if
// this request is refused or keeps no copy. An empty return means the request was handed to the
// worker, not that the purge succeeded; that arrives later through the session's signals. The UI
// state is left to the caller.
std::optional<QString> LogsTabController::start_log_purge(const QString& copy_path) {
    _purge_copy = {};
    if (_session->worker() == nullptr) return QStringLiteral("No device is connected.");
    _session->worker()->perform_log_purge(copy_path);
    _session->set_log_step(QStringLiteral("log purge"));
    return std::nullopt;
}

void LogsTabController::log_convert_rssi() {
    if (!has_log()) {
        display_error(_window, NO_LOG_LOADED);
        return;
    }
    // Both uses of these bytes finish before dialog.exec() starts an event loop in which a newly
    // loaded log could replace _logfile_bytes.
    const auto bytes = byte_span(*_logfile_bytes);
    const RssiScan scan = scan_rssi_bounded(bytes);
    std::vector<std::int32_t> values;
    values.reserve(scan.samples.size());
    for (const auto& sample : scan.samples) values.push_back(sample.value);
    RSSIViewDialog dialog(_window, std::move(values), _logfile_filename,
                          rssi_sample_times(bytes, scan.samples));
    // A bounded scan can stop early, and the values alone would not show it, so the note goes to
    // both the console and the dialog. It must be set before exec(), which blocks until the dialog
    // closes.
    if (scan.truncated()) {
        const QString note = rssi_truncation_note(scan);
        emit activity(note + QLatin1Char('\n'));
        dialog.show_note(note);
    }
    dialog.exec();
}

}  // namespace tandrel::app
