#pragma once
// The Device Logs tab's log view: its menus, the table and its filter, and the log shown loaded
// from a file, saved and exported. What needs the device (load from it, purge) stays with the
// window, which hands the log it read to apply_log_data().
#include <optional>

#include <QByteArray>
#include <QObject>
#include <QString>

class Ui_main;
class QAction;
class QLineEdit;
class QTimer;
class QWidget;

namespace tandrel::app {

class LogTableModel;
class LogFilterModel;
class LogFileLoader;

class LogsTabController : public QObject {
    Q_OBJECT

  public:
    // Builds the tab's menus and table in `form`; dialogs open over `window`, and file choosers
    // start in (and update) `last_browsed_path`, which the window keeps in its settings.
    LogsTabController(Ui_main* form, QWidget* window, QString* last_browsed_path);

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

  public slots:
    void log_load_file();
    void log_save_file();
    void log_export_text_file();
    void log_export_csv();

  signals:
    // A line for the window's activity console.
    void activity(const QString& text);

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
};

}  // namespace tandrel::app
