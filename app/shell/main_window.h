#pragma once
// The main window: the form, the state table and queued signals in and out. Connection panel,
// Update tab and Device Logs tab live in main_window_connection.cpp, main_window_update.cpp and
// main_window_logs.cpp; this header declares all of them so each piece only fills in bodies.
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QString>

#include "app/background_processes/file_downloader_worker.h"
#include "app/connection/connection_state.h"
#include "app/connection/device_list.h"
#include "app/connection/device_session.h"
#include "app/update_tab/unit_record.h"
#include "common/logging.h"
#include "tools/device/catalogue.h"

class Ui_main;
class QAction;
class QCloseEvent;
class QLabel;
class QPushButton;
class QLineEdit;
class QProgressDialog;
class QTimer;

namespace tandrel::app {

class SerialWorker;
class USBZentrikDetectorWorker;
class FileDownloaderWorker;
class ActivityFile;
class LogsTabController;
class ConnectionController;
class UpdateTabController;

// Fields and operations are public: the window's parts in other files and the tests reach them
// directly, as the form's widgets are reached through `_ui`.
class MainWindow : public QMainWindow {
    Q_OBJECT

  public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // ---- fields, in the order the constructor sets them ----
    tandrel::logging::Logger _logger;
    std::unique_ptr<Ui_main> _ui;
    // The connected device: its worker, state, chip type and programming run.
    DeviceSession* _session = nullptr;
    DeviceSession& session() const { return *_session; }
    // The Device Logs tab's log view, menus and file handlers.
    LogsTabController* _logs = nullptr;
    LogsTabController& logs_tab() const { return *_logs; }
    // Device Output's controls and the automatic reconnection; made with the first worker.
    ConnectionController* _connection = nullptr;
    ConnectionController& connection_panel() const { return *_connection; }
    // The Update tab's file choosers and downloads.
    UpdateTabController* _update_tab = nullptr;
    UpdateTabController& update_tab() const { return *_update_tab; }
    USBZentrikDetectorWorker* _usbDetectorWorker = nullptr;
    QString _selected_port_device;
    std::optional<QJsonObject> _current_update_info;
    // One entry per combo item; none for the separator.
    QList<std::optional<QString>> _connected_device_list;
    // Detail of every listed port, "Auto" included.
    QMap<QString, QJsonObject> _connected_device_map;
    QString _last_browsed_path;
    std::optional<QString> _netinfo_filename;
    // The temporary file of a downloaded network information, removed once its run ended.
    std::optional<QString> _downloaded_netinfo;
    void discard_downloaded_netinfo();

    // ---- shell ----
    // The relative name joined to the folder of the application's data files.
    static QString resource_path(const QString& relative_path);
    void apply_versioned_title();
    void load_ui();
    void connect_handlers();
    void load_settings();
    void write_settings();
    void fix_theme_icons();
    // The only writer of the activity console.
    void activity_log(const QString& text, bool show_in_status = true);

    // ---- connection panel and window states ----
    void set_ui_state(UiState new_state);
    void update_ui_state();
    void update_ui_state_connection();
    void update_ui_state_module_id();
    void update_ui_state_update();
    void update_ui_state_deviceoutput();
    void update_ui_state_log();
    void serial_worker_init();
    void disconnect_serial(bool error, bool may_reconnect = true);
    // Asks the device worker to end and waits for it; called when the window closes and again
    // when it is destroyed, so it must do nothing when there is no worker.
    void add_station_tab();
    void shutdown_serial_worker();

    // ---- Update tab ----
    // Programming a module, step by step; each step says why it stopped and returns false.
    void perform_update_module();
    bool choose_network_info();
    bool download_latest_network_info(bool sdk2);
    std::optional<QString> create_network_info_temp_file();
    void report_network_info_download_failed();
    bool confirm_update_files(const QString& si, const QString& ua, const QString& ni);
    bool request_update(const QString& si, const QString& ua, const QString& ni);
    void perform_update_ble();

    // ---- Device Logs tab ----

  public slots:
    // ---- shell ----
    void usb_detect_init();
    void cleanup_usbDetectorWorker();
    void setSerialDeviceTxt(const QString& json_found);
    void setSerialDeviceList(const tandrel::app::DeviceMap& devices);
    void activity_save();
    void activity_clear();
    // Tooltips of the listed ports (USB location and VID:PID), from the last discovery.
    void set_port_tooltips(const QHash<QString, QString>& tooltips);
    // Says once per port, in the console, that it cannot be opened for lack of permission.
    void report_denied_ports(const QStringList& ports);

    // ---- connection panel and window states ----
    void connect_clicked();
    void connect_help_clicked();
    void boot_device();
    void clear_output();
    void cleanup_serial_work();
    void worker_thread_update_console(const QString& text);
    void worker_thread_serial_console(const QString& text);
    void worker_thread_update_connection_msg(const QString& msg);
    void worker_thread_port_found(const QString& display_name);
    void apply_module_id(const QString& text);
    void apply_regcode(const QString& text);
    void apply_module_type(const QString& text);
    void show_error(const QString& text);
    void update_chip_type(const QString& text);
    void device_connected();

    // ---- Update tab ----
    void perform_update();
    void update_begin(const QString& update_info_str);
    void update_step_begin(const QString& update_step_str);
    void update_progress(quint64 tx_bytes);
    void update_complete();

    // ---- Device Logs tab ----
    void log_load_device();
    void log_loaded(const QByteArray& log_bytes);
    void log_process_done();
    void log_purge();
    void log_convert_rssi();

  protected:
    void closeEvent(QCloseEvent* event) override;

  public:
    // ---- shell: beyond the basic window ----
    // Tooltip per port (USB location and VID:PID), refreshed by every discovery.
    QHash<QString, QString> _port_tooltips;
    QSet<QString> _denied_ports_reported;
    // Starts a discovery every couple of seconds while disconnected.
    QTimer* _hotplug_timer = nullptr;
    QByteArray _hotplug_fingerprint;
    int _hotplug_idle_ticks = 0;
    // Daily audit file of the activity console.
    std::unique_ptr<ActivityFile> _activity_file;
    // The console keeps this many lines; older ones drop off the top (the daily file keeps all).
    static constexpr int ACTIVITY_MAX_LINES = 50000;
    // Status-bar echo that accumulates fragments, bounded.
    void show_status_echo(const QString& text, bool append);
    // activity_log without the scrolling.
    void write_activity(const QString& text, bool show_in_status);
    // One piece of text holding at most one line feed, at its end; false when nothing was written
    // (a line feed at a line's start would leave a line holding only its time stamp).
    bool write_activity_piece(const QString& piece);
    // Ends the console's current line if it holds text, so what follows starts a line.
    void begin_activity_line();
    // Says in the console and the status bar that the daily file failed or is written again.
    void report_activity_file_change();
    // Lasting warnings in the status bar (the echo fades after a few seconds); none until needed.
    QLabel* _activity_file_alert = nullptr;
    QLabel* _settings_alert = nullptr;
    // Shows or hides a lasting status-bar warning, creating its label on first use.
    void set_status_alert(QLabel*& label, const char* object_name, const QString& text,
                          const QString& tooltip);
    // Says in the window that the settings cannot be kept, and why.
    void report_settings_unsaved(const QString& file, const QString& reason);

    // ---- connection panel: extra members ----
    // How long closing the window waits for the device worker; its waits end well within this.
    static constexpr int SERIAL_WORKER_CLOSE_WAIT_MS = 3000;
    // The status text is set on a change of state only, so a chip type reported while
    // connecting keeps "Connecting to ..." and the worker's prompts on the status line.
    bool _status_text_due = true;
    // The port key of the last Connect ("Auto" or a port path).
    QString _last_connect_key;
    void wire_serial_worker(SerialWorker* worker);

    // ---- Update tab: extra members ----
    // Where the network information of the current run came from: its address, "file", or "".
    QString _netinfo_source;
    void begin_update_run(std::vector<ImageRecord> images);
    // Writes the record of the run (if one is open) as it stands, shows its verdict and forgets
    // the run.
    void finish_update_run();
    // The run's step in progress failed (or its worker ended): record, verdict and, unless the
    // user stopped it, a box naming the unit.
    void fail_update_run(const QString& error, bool stopped_by_user = false);
    // The purge or the boot after programming is done.
    void update_run_purge_done();
    void update_run_booted();

    // ---- the unit's verdict ----
    // Message boxes about a unit now open: the panel keeps the unit's ID while one is.
    int _unit_boxes_open = 0;
    // The log operation in progress on the Device Logs tab ("log load", "log purge"), if any.
    QString _log_step;
    // The reason of the last worker error, for the status bar when the connection ends.
    QString _last_worker_error;
    // The verdict banner of the Update tab, with the run's bars kept beside it, until the next
    // unit connects.
    void show_verdict(const UnitRecord& record);
    void clear_verdict();
    bool verdict_shown() const;
    // The unit's verdict and a box: what failed, how far it got, what to do next.
    void report_unit_failure(const UnitRecord& record, const QString& how_far, const QString& next);
    // A modal error box about the unit; the panel keeps its ID while the box is open.
    void display_unit_error(const QString& text);
    // Errors of the device worker, by what the window was doing: a run's failure, a quiet end
    // of an idle or running unit, a failed log step, or the error box.
    void worker_error(SerialWorker* worker, const QString& text);
    // Console text that starts on a line of its own.
    void activity_log_line(const QString& text, bool show_in_status = true);
    // The purge of both the Device Logs tab and the purge after an update: the log read from
    // the module is kept at `copy_path` with its SHA-256 first. The reason when the copy could
    // not be kept (then nothing is purged).
    std::optional<QString> start_log_purge(const QString& copy_path);
    // The safety copy the last start_log_purge kept; no path when the log was empty.
    history::LogPurge _purge_copy;
    // A purge from the Device Logs tab: a run of its own in the unit history when it ends.
    struct PurgeRun {
        history::Run run;
        QElapsedTimer clock;
    };
    std::optional<PurgeRun> _purge_run;
    // Records the open purge run: passed when `error` is empty.
    void finish_purge_run(const QString& error);

    // ---- Device Logs tab: extra members ----
    // device logs
    // The table shows the log through a filter; rows are decoded only when shown.
    // The module's log as last read from it; while connected this is what a purge erases.
    std::optional<QByteArray> _device_log_bytes;
    // Where a purge keeps the module's log first: the unit's folder, named by the time.
    QString safe_purge_copy_path() const;
    // Stores the copy and logs its SHA-256; the error text on failure.
    std::optional<QString> keep_purge_copy(const QString& path, const QByteArray& bytes);

    // ---- BLE update: extra members ----
};

}  // namespace tandrel::app
