#pragma once
// The main window: the form, the activity console, the device list, the state table and the
// wiring between the device session and the tabs' controllers, which own the tabs' handlers.
// The state table lives in main_window_state.cpp.
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QKeySequence>
#include <QList>
#include <QMainWindow>
#include <QMap>
#include <QSet>
#include <QString>

#include "app/connection/connection_controller.h"
#include "app/connection/connection_state.h"
#include "app/connection/device_list.h"
#include "app/connection/device_session.h"
#include "app/connection/tab_host.h"
#include "app/logs_tab/logs_tab_controller.h"
#include "app/update_tab/update_tab_controller.h"
#include "common/logging.h"

class Ui_main;
class QAbstractButton;
class QAction;
class QCloseEvent;
class QLabel;
class QTimer;

namespace tandrel::app {

class USBZentrikDetectorWorker;
class ActivityFile;

class MainWindow : public QMainWindow, public TabHost {
    Q_OBJECT

  public:
    explicit MainWindow(QWidget* parent = nullptr);

    // Update Device's key, also named in its tooltip.
    static inline const QKeySequence UPDATE_KEYS{Qt::CTRL | Qt::Key_U};
    ~MainWindow() override;

    // The console keeps this many lines; older ones drop off the top (the daily file keeps all).
    static constexpr int ACTIVITY_MAX_LINES = 50000;
    static constexpr int SERIAL_WORKER_CLOSE_WAIT_MS =
        ConnectionController::SERIAL_WORKER_CLOSE_WAIT_MS;

    // The form; tests and benchmarks fill its fields and press its buttons as a user would.
    std::unique_ptr<Ui_main> _ui;
    // The connected device: its worker, state, chip type and programming run.
    DeviceSession& session() const { return *_session; }
    // Device Output, Connect, Boot and the worker's reports about the unit.
    ConnectionController& connection_panel() const { return *_connection; }
    // The Update tab's files, downloads, programming run and verdict.
    UpdateTabController& update_tab() const { return *_update_tab; }
    // The Device Logs tab's log view, its load from the device, purge and RSSI.
    LogsTabController& logs_tab() const { return *_logs; }

    // One entry per combo item; none for the separator.
    QList<std::optional<QString>> _connected_device_list;
    // Detail of every listed port, "Auto" included.
    QMap<QString, QJsonObject> _connected_device_map;
    // Where file choosers start; kept in the settings.
    QString _last_browsed_path;
    // Daily audit file of the activity console.
    std::unique_ptr<ActivityFile> _activity_file;
    // The discovery running now, if any.
    USBZentrikDetectorWorker* _usbDetectorWorker = nullptr;

    // ---- what the tabs ask of the window ----
    void activity_log(const QString& text, bool show_in_status = true) override;
    void activity_log_line(const QString& text, bool show_in_status = true) override;
    void set_ui_state(UiState new_state) override;
    void update_ui_state() override;
    void display_unit_error(const QString& text) override;
    void show_status_message(const QString& text) override;
    std::optional<std::pair<QString, QJsonObject>> chosen_port() const override;
    void boot_device() override;
    void clear_verdict() override;
    void report_unit_failure(const engine::RunSummary& record, const QString& how_far,
                             const QString& next) override;
    QString safe_purge_copy_path() const override;
    std::optional<QString> start_log_purge(const QString& copy_path) override;
    history::LogPurge purge_copy() const override;

  public slots:
    void show_error(const QString& text) override;
    void setSerialDeviceTxt(const QString& json_found);
    void setSerialDeviceList(const tandrel::app::DeviceMap& devices);
    void activity_save();
    void activity_clear();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

  private slots:
    void usb_detect_init();
    void cleanup_usbDetectorWorker();
    // Tooltips of the listed ports (USB location and VID:PID), from the last discovery.
    void set_port_tooltips(const QHash<QString, QString>& tooltips);
    // Says once per port, in the console, that it cannot be opened for lack of permission.
    void report_denied_ports(const QStringList& ports);

  private:
    // The relative name joined to the folder of the application's data files.
    static QString resource_path(const QString& relative_path);
    void apply_versioned_title();
    void load_ui();
    void connect_handlers();
    void load_settings();
    void write_settings();
    void fix_theme_icons();
    // The production station owns every port while it runs.
    void add_station_tab();
    void add_history_tab();

    // ---- the state table ----
    void update_ui_state_connection();
    void update_ui_state_module_id();
    void update_ui_state_update();
    void update_ui_state_deviceoutput();
    void update_ui_state_log();
    // Update Device: enabled, or greyed with the reason in its tooltip and the status bar.
    void update_update_button();
    // ---- the keyboard (window_shortcuts.cpp) ----
    void add_shortcuts();
    void fix_tab_order();
    QAction* add_shortcut(const QKeySequence& keys, std::function<void()> act);
    // A button pressed by its shortcut, on its tab; a greyed one says why in the status bar.
    void press_from_keyboard(QAbstractButton* button, QWidget* tab, const QString& greyed_reason);
    // The line under the device list saying what "Auto" waits for.
    void update_auto_hint();

    // ---- the activity console ----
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
    // Shows or hides a lasting status-bar warning, creating its label on first use.
    void set_status_alert(QLabel*& label, const char* object_name, const QString& text,
                          const QString& tooltip);
    // Says in the window that the settings cannot be kept, and why.
    void report_settings_unsaved(const QString& file, const QString& reason);

    tandrel::logging::Logger _logger;
    DeviceSession* _session = nullptr;
    ConnectionController* _connection = nullptr;
    UpdateTabController* _update_tab = nullptr;
    LogsTabController* _logs = nullptr;
    // Tooltip per port (USB location and VID:PID), refreshed by every discovery.
    QHash<QString, QString> _port_tooltips;
    QSet<QString> _denied_ports_reported;
    // Starts a discovery every couple of seconds while disconnected.
    QTimer* _hotplug_timer = nullptr;
    QByteArray _hotplug_fingerprint;
    int _hotplug_idle_ticks = 0;
    // Lasting warnings in the status bar (the echo fades after a few seconds); none until needed.
    QLabel* _activity_file_alert = nullptr;
    QLabel* _settings_alert = nullptr;
    QLabel* _update_blocked_label = nullptr;
    bool _station_running = false;
    QLabel* _auto_hint = nullptr;
    bool _icons_due = false;
    QString _port_to_select;
    // The status text is set on a change of state only, so a chip type reported while
    // connecting keeps "Connecting to ..." and the worker's prompts on the status line.
    bool _status_text_due = true;
    // Message boxes about a unit now open: the panel keeps the unit's ID while one is.
    int _unit_boxes_open = 0;
};

}  // namespace tandrel::app
