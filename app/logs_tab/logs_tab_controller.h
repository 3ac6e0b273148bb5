#pragma once
// The Device Logs tab: its menus, the table and its filter, the log shown loaded from the device
// or a file, saved and exported, the purge of the module's log with its safety copy, and the RSSI
// values scanned from the log shown.
#include <optional>

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include "engine/events.h"
#include "history/run.h"

class Ui_main;
class QAction;
class QLineEdit;
class QTimer;
class QWidget;

namespace tandrel::app {

class LogTableModel;
class LogFilterModel;
class LogFileLoader;
class DeviceSession;
class TabHost;

class LogsTabController : public QObject {
    Q_OBJECT

  public:
    // Builds the tab's menus and table in `form`; dialogs open over `window`, and file choosers
    // start in (and update) `last_browsed_path`, which the window keeps in its settings.
    LogsTabController(Ui_main* form, QWidget* window, QString* last_browsed_path,
                      DeviceSession* session, TabHost* host);

    // The log shown: from the module or a file, with the file's path when it came from one.
    std::optional<QByteArray> _logfile_bytes;
    std::optional<QString> _logfile_filename;

    QAction* logMenuActionLoadDevice = nullptr;
    QAction* logMenuActionLoadFile = nullptr;
    QAction* logMenuActionSaveFile = nullptr;
    QAction* logMenuActionExportTextFile = nullptr;
    QAction* logMenuActionExportCsv = nullptr;
    QAction* logMenuActionPurge = nullptr;
    QAction* logMenuActionRSSI = nullptr;

    LogTableModel* _log_model = nullptr;
    LogFileLoader* _log_loader = nullptr;
    QLineEdit* _log_filter_edit = nullptr;

    // Shows `log_bytes` in the table and makes it the log that is saved and exported.
    void apply_log_data(const QByteArray& log_bytes);
    bool has_log() const { return _logfile_bytes && !_logfile_bytes->isEmpty(); }

    // The purge of both this tab and the purge after an update: the worker's Unit reads the log
    // afresh and keeps it at `copy_path` with its SHA-256 first (nothing is purged when it
    // cannot). The reason when no purge could be asked for.
    std::optional<QString> start_log_purge(const QString& copy_path);
    // Where a purge keeps the module's log first: the unit's folder, named by the time.
    QString safe_purge_copy_path() const;
    // The safety copy the last purge kept; no path when the log was empty.
    const history::LogPurge& purge_copy() const { return _purge_copy; }
    // Records a purge as the worker's engine reported its RESULT, as a run of its own.
    void record_purge(const engine::Event& result);

  public slots:
    void log_load_device();
    void log_purge();
    void log_convert_rssi();
    void log_load_file();
    void log_save_file();
    void log_export_text_file();
    void log_export_csv();

  signals:
    // A line for the window's activity console.
    void activity(const QString& text);

  private slots:
    void log_loaded(const QByteArray& log_bytes);
    void log_process_done();
    void purge_copy_kept(const QString& path, qint64 size, const QString& sha256);

  private:
    // Save To File, Export Text File, Export CSV and Convert RSSI follow the current log.
    void update_log_actions();
    void log_file_loaded(const QString& path, const QByteArray& bytes);
    void log_file_failed(const QString& path, const QString& error);

    Ui_main* _form;
    QWidget* _window;
    QString* _last_browsed_path;
    LogFilterModel* _log_filter = nullptr;
    QTimer* _log_filter_timer = nullptr;
    DeviceSession* _session;
    TabHost* _host;
    // The module's log as last read from it; while connected this is what a purge erases.
    std::optional<QByteArray> _device_log_bytes;
    history::LogPurge _purge_copy;
};

}  // namespace tandrel::app
