#pragma once
// The window's Station tab: the job, Start/Stop, counters and one tile per slot, all fed by the
// station's event stream. The station, not the tab, records every run (also when the window
// closes while units are programmed); the tab only shows what it was told.
#include <QElapsedTimer>
#include <QMap>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "engine/events.h"
#include "station/job.h"
#include "station/station.h"

class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QTimer;

namespace tandrel::app {

class StationTab : public QWidget {
    Q_OBJECT

  public:
    explicit StationTab(QWidget* parent = nullptr);
    ~StationTab() override;

    // Options for the engine (tests use a private port folder and short waits).
    void set_station_options(station::StationOptions options) { _options = std::move(options); }
    // The history file every unit's run goes to (default: this user's).
    void set_history_file(const QString& path) { _history_file = path; }
    // Asked before Start: a reason the station cannot own every port now, or empty.
    void set_start_check(std::function<QString()> check) { _start_check = std::move(check); }

    // True from Start (including a "latest" network-information download) until Stop.
    bool running() const { return _station != nullptr || _download != nullptr; }
    // $TANDREL_STATION_JOB names a job opened at construction; with $TANDREL_STATION_AUTOSTART=1
    // the window starts the station at once (unattended rigs, the demo).
    bool autostart_requested() const { return _autostart; }
    // The job as the form shows it (paths; digests from an opened job while its paths stand).
    station::Job job_from_form() const;
    void show_job(const station::Job& job);
    // Opens or saves a job file without a dialog (the buttons ask for the name).
    bool open_job(const QString& path);
    bool save_job(const QString& path);

  public Q_SLOTS:
    void start();
    void stop();

  Q_SIGNALS:
    // True while the station owns every port: the window's own connection must stand aside.
    void running_changed(bool running);
    // One line for the activity console.
    void activity(const QString& text);

  private:
    struct Tile {
        QWidget* frame = nullptr;
        QLabel* module = nullptr;
        QLabel* step = nullptr;
        QProgressBar* bar = nullptr;
        QLabel* elapsed = nullptr;
        QLabel* verdict = nullptr;
        QLabel* record = nullptr;  // shown when the run could not be recorded
        QElapsedTimer clock;
        bool ended = true;
    };

    struct Download;  // a "latest" network-information download under way

    // Starts the engine with a checked job: the tiles, counters and Stop button take over.
    // `shown_running` when a download already switched the tab to its running look.
    void launch(station::Job job, engine::Job images, bool shown_running = false);
    void download_ended(const std::shared_ptr<Download>& download);
    void show_running(bool running);
    void remove_downloaded_file();
    void on_event(const station::Event& event);
    Tile& tile(const QString& slot);
    void set_verdict(Tile& tile, const QString& text, const QString& colour);
    void refresh_counters();
    void tick();
    QLineEdit* add_file_row(QGridLayout* grid, int row, const QString& label, const QString& name);

    QLineEdit* _system_image = nullptr;
    QLineEdit* _user_app = nullptr;
    QLineEdit* _network_info = nullptr;
    QComboBox* _network_mode = nullptr;  // a file, or the latest SDK 2 / SDK 1 download
    QProgressBar* _download_bar = nullptr;
    QLineEdit* _ble_image = nullptr;
    QCheckBox* _purge = nullptr;
    QCheckBox* _boot = nullptr;
    QSpinBox* _baud = nullptr;
    QLineEdit* _job_name = nullptr;
    QWidget* _job_box = nullptr;
    QPushButton* _start = nullptr;
    QLabel* _passed = nullptr;
    QLabel* _failed = nullptr;
    QLabel* _rate = nullptr;
    QLabel* _unrecorded = nullptr;
    QGridLayout* _tiles_grid = nullptr;
    QTimer* _timer = nullptr;
    QMap<QString, Tile*> _tiles;
    std::optional<station::Job> _opened_job;  // digests kept from Open Job

    station::StationOptions _options;
    QString _history_file;
    std::function<QString()> _start_check;
    std::unique_ptr<station::Station> _station;
    std::shared_ptr<Download> _download;
    QString _downloaded_file;  // the "latest" file of this run, removed when the station stops
    QElapsedTimer _run_clock;
    int _pass_count = 0, _fail_count = 0, _unrecorded_count = 0;
    bool _autostart = false;
};

// "stationTile_1_1_4" for slot "1-1.4".
QString station_tile_name(const QString& slot);

}  // namespace tandrel::app
