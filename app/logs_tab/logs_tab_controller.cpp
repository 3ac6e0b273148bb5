#include "app/logs_tab/logs_tab_controller.h"

#include <QAction>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QTableView>
#include <QTimer>

#include "app/logs_tab/log_files.h"
#include "app/logs_tab/log_filter_model.h"
#include "app/logs_tab/log_table_model.h"
#include "app/logs_tab/log_table_view.h"
#include "app/message_boxes/message_boxes.h"
#include "ui_main.h"

namespace tandrel::app {

namespace {

// Typing in the filter box re-filters once the user pauses, not on every key of a long log.
constexpr int FILTER_DELAY_MS = 250;

const QString NO_LOG_LOADED = QStringLiteral("No log loaded!");

}  // namespace

LogsTabController::LogsTabController(Ui_main* form, QWidget* window, QString* last_browsed_path)
    : QObject(window), _form(form), _window(window), _last_browsed_path(last_browsed_path) {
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
    _form->horizontalLayout_4->insertWidget(3, _log_filter_edit);
    _log_filter_timer = new QTimer(this);
    _log_filter_timer->setSingleShot(true);
    _log_filter_timer->setInterval(FILTER_DELAY_MS);
    connect(_log_filter_edit, &QLineEdit::textChanged, _log_filter_timer,
            qOverload<>(&QTimer::start));
    connect(_log_filter_timer, &QTimer::timeout, this,
            [this] { _log_filter->set_filter_text(_log_filter_edit->text()); });

    _log_loader = new LogFileLoader(window);
    connect(_log_loader, &LogFileLoader::loaded, this, &LogsTabController::log_file_loaded);
    connect(_log_loader, &LogFileLoader::failed, this, &LogsTabController::log_file_failed);
}

void LogsTabController::update_log_actions() {
    for (QAction* action : {logMenuActionSaveFile, logMenuActionExportTextFile,
                            logMenuActionExportCsv, logMenuActionRSSI}) {
        action->setEnabled(has_log());
    }
}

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
    if (path.isEmpty()) return;
    *_last_browsed_path = QFileInfo(path).absolutePath();
    // Read off the GUI thread; the log shown stays until the new one is in.
    _log_loader->load(path);
}

void LogsTabController::log_file_loaded(const QString& path, const QByteArray& bytes) {
    apply_log_data(bytes);
    _logfile_filename = path;
    emit activity(QStringLiteral("Log loaded from file: ") + path + QLatin1Char('\n'));
}

void LogsTabController::log_file_failed(const QString&, const QString& error) {
    display_error(_window, load_failed_message(error));
}

void LogsTabController::log_save_file() {
    if (!has_log()) {
        display_error(_window, NO_LOG_LOADED);
        return;
    }
    const QString path = QFileDialog::getSaveFileName(
        _window, QStringLiteral("Save Log File As"), QStringLiteral("log.bin"),
        QStringLiteral("Binary Log (*.bin)"), nullptr, QFileDialog::DontUseNativeDialog);
    if (path.isEmpty()) return;
    if (const auto error = save_bytes(path, *_logfile_bytes)) {
        display_error(_window, save_failed_message(path, *error));
        return;
    }
    display_info(_window, saved_message(path));
    emit activity(QStringLiteral("Log saved to file: ") + path + QLatin1Char('\n'));
}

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

}  // namespace tandrel::app
