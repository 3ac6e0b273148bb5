#pragma once
// The connection panel's own controls beside the form's: Device Output with time stamps, saving
// and writing to a file as it arrives, and the choice to reconnect by itself to the next unit.
#include <memory>

#include <QObject>
#include <QString>

class Ui_main;
class QCheckBox;
class QFile;
class QPushButton;
class QWidget;

namespace tandrel::app {

class ConnectionController : public QObject {
    Q_OBJECT

  public:
    // Adds the controls to `form`; dialogs open over `window`, and file choosers start in
    // `last_browsed_path`, which the window keeps in its settings.
    ConnectionController(Ui_main* form, QWidget* window, const QString* last_browsed_path);
    ~ConnectionController() override;

    // Device Output keeps this many lines; older ones drop off the top.
    static constexpr int DEVICE_OUTPUT_MAX_LINES = 50000;

    // Output of the device, stamped and written to the file as chosen.
    void append_device_output(const QString& text);
    void clear_output();
    bool reconnect_automatically() const;
    void set_reconnect_automatically(bool on);

  public slots:
    void save_device_output();
    void record_device_output(bool on);

  signals:
    // A line for the window's activity console.
    void activity(const QString& text);
    // An error the window shows as it shows the device's.
    void error(const QString& text);

  private:
    void stop_recording_device_output(const QString& reason);

    Ui_main* _form;
    QWidget* _window;
    const QString* _last_browsed_path;
    QCheckBox* _output_timestamps = nullptr;
    QPushButton* _output_save = nullptr;
    QCheckBox* _output_record = nullptr;
    std::unique_ptr<QFile> _output_record_file;
    QCheckBox* _reconnect_automatically = nullptr;
    bool _output_at_line_start = true;
};

}  // namespace tandrel::app
