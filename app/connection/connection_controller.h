#pragma once
// The connection panel: Connect, Cancel and Disconnect, Boot, the device worker's life and what it
// reports about the unit, and the controls beside the form's: Device Output with time stamps,
// saving and writing to a file as it arrives, and the choice to reconnect by itself to the next
// unit.
#include <memory>

#include <QObject>
#include <QString>

#include "common/logging.h"

class Ui_main;
class QCheckBox;
class QFile;
class QPushButton;
class QWidget;

namespace tandrel::app {

class DeviceSession;
class SerialWorker;
class TabHost;

class ConnectionController : public QObject {
    Q_OBJECT

  public:
    // Adds the controls to `form`; dialogs open over `window`, and file choosers start in
    // `last_browsed_path`, which the window keeps in its settings.
    ConnectionController(Ui_main* form, QWidget* window, const QString* last_browsed_path,
                         DeviceSession* session, TabHost* host);
    ~ConnectionController() override;

    // How long closing the window waits for the device worker; its waits end well within this.
    static constexpr int SERIAL_WORKER_CLOSE_WAIT_MS = 3000;

    // Makes and starts the session's next worker.
    void serial_worker_init();
    // Asks the device worker to end and waits for it; does nothing when there is no worker.
    void shutdown_serial_worker();
    // The display name of the port the worker found last.
    const QString& selected_port_device() const { return _selected_port_device; }

    // Device Output keeps this many lines; older ones drop off the top.
    static constexpr int DEVICE_OUTPUT_MAX_LINES = 50000;

    void clear_output();
    bool reconnect_automatically() const;
    void set_reconnect_automatically(bool on);

  public slots:
    void save_device_output();
    void record_device_output(bool on);
    void connect_clicked();
    void connect_help_clicked();
    void boot_device();
    // What the current worker reports.
    void worker_thread_update_console(const QString& text);
    void worker_thread_update_connection_msg(const QString& msg);
    void worker_thread_port_found(const QString& display_name);
    void update_chip_type(const QString& text);

  signals:
    // A line for the window's activity console.
    void activity(const QString& text);
    // An error the window shows as it shows the device's.
    void error(const QString& text);

  private slots:
    void cleanup_serial_work();
    void worker_thread_serial_console(const QString& text);
    void apply_module_id(const QString& text);
    void apply_regcode(const QString& text);
    void apply_module_type(const QString& text);
    void device_connected();
    // Errors of the device worker, by what the window was doing: a run's failure, a quiet end
    // of an idle or running unit, a failed log step, or the error box.
    void worker_error(tandrel::app::SerialWorker* worker, const QString& text);

  private:
    // The worker ended: with `error` it was lost (a fresh worker follows at once).
    void disconnect_serial(bool error, bool may_reconnect = true);
    // Output of the device, stamped and written to the file as chosen.
    void append_device_output(const QString& text);
    void stop_recording_device_output(const QString& reason);

    tandrel::logging::Logger _logger;
    Ui_main* _form;
    QWidget* _window;
    const QString* _last_browsed_path;
    DeviceSession* _session;
    TabHost* _host;
    QString _selected_port_device;
    // The port key of the last Connect ("Auto" or a port path).
    QString _last_connect_key;
    // The reason of the last worker error, for the status bar when the connection ends.
    QString _last_worker_error;
    QCheckBox* _output_timestamps = nullptr;
    QPushButton* _output_save = nullptr;
    QCheckBox* _output_record = nullptr;
    std::unique_ptr<QFile> _output_record_file;
    QCheckBox* _reconnect_automatically = nullptr;
    bool _output_at_line_start = true;
};

}  // namespace tandrel::app
