#pragma once
// The Update tab: image files, the network-information mode and a network-information file
// fetched from the file server or the release service behind a modal progress dialog; the
// programming run's per-image progress, where the window goes after the images, and the end of the
// run as the worker's engine reports it (console, record, verdict, box).
#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include "app/background_processes/file_downloader_worker.h"
#include "engine/events.h"
#include "engine/run_text.h"

class Ui_main;
class QLineEdit;
class QProgressDialog;
class QWidget;

namespace tandrel::app {

class DeviceSession;
class SerialWorker;
class TabHost;

class UpdateTabController : public QObject {
    Q_OBJECT

  public:
    // Dialogs open over `window`; file choosers start in (and update) `last_browsed_path`, which
    // the window keeps in its settings.
    UpdateTabController(Ui_main* form, QWidget* window, QString* last_browsed_path,
                        DeviceSession* session, TabHost* host);

    // Makes the ID-token source of release downloads; must run on this thread (the credential
    // store answers through its event loop). Tests replace it.
    std::function<IdTokenProvider()> release_token_source;
    // Cancels a running download and lets it end (closing the window).
    void cancel_download_and_wait();
    // The download in progress, if any (it deletes itself when its thread ends).
    QPointer<FileDownloaderWorker> _download_worker;

    // The verdict banner stays, with the run's bars beside it, until the next unit connects.
    void clear_verdict();
    bool verdict_shown() const;
    // The unit's verdict and a box: what failed, how far it got, what to do next.
    void report_unit_failure(const engine::RunSummary& record, const QString& how_far,
                             const QString& next);

  public slots:
    void perform_update();
    void update_begin(const QString& update_info_str);
    void update_step_begin(const QString& update_step_str);
    void update_progress(quint64 tx_bytes);
    void update_complete();
    // The end of a run, as the worker's engine reported it: console, record, verdict and, for a
    // failure the user did not ask for, a box naming the unit.
    void run_ended(tandrel::app::SerialWorker* worker, const tandrel::engine::Event& result);
    void findFile(
        const QString& title, QLineEdit* lineEditWidget,
        const QString& filter = QStringLiteral("Image Files (*.img *.bin);;All Files (*.*)"));
    void network_info_update_mode_changed(int index);
    void downloadNetworkImage();

  signals:
    // A line for the window's activity console.
    void activity(const QString& text);

  private:
    // How a download behind its progress dialog ended, read from the worker's own signals.
    enum class DownloadOutcome { COMPLETED, FAILED, CANCELLED };
    // Starts the download, runs its dialog modally and returns once the worker's thread ended.
    // The GUI thread keeps handling events throughout; it never blocks in QThread::wait().
    DownloadOutcome run_download(const QString& url, const QString& destination,
                                 const QString& progress_title, IdTokenProvider id_token = {});
    // Where a network-information file is fetched from: a plain address on the file server, or
    // (with release downloads chosen in the settings) a release-service file key and the
    // signed-in account's ID tokens.
    struct NetworkInfoFetch {
        QString address;           // URL, or file key when id_token is set
        IdTokenProvider id_token;  // empty for the plain file server
        QString source;            // for the run's record
    };
    // Shows why and returns nothing when the file cannot be fetched (bad server setting, no
    // sign-in).
    std::optional<NetworkInfoFetch> network_info_fetch(const char* server_path);
    // The error text of the last failed download, as its worker reported it.
    QString _last_download_error;

    // Programming a module, step by step; each step says why it stopped and returns false.
    void perform_update_module();
    bool choose_network_info();
    bool download_latest_network_info(bool sdk2);
    std::optional<QString> create_network_info_temp_file();
    void report_network_info_download_failed(std::chrono::system_clock::time_point started);
    bool confirm_update_files(const QString& si, const QString& ua, const QString& ni);
    bool request_update(const QString& si, const QString& ua, const QString& ni);
    void perform_update_ble();
    // The worker took the request: the window follows this run until its RESULT.
    void begin_run(bool purge_follows, bool boot_follows);
    // The purge after programming is done: the boot follows, when chosen.
    void purge_done();
    // The files of the fields as the banner names them.
    std::vector<engine::ShownImage> chosen_images() const;
    // The window follows the unit to its application's output.
    void show_boot();
    void discard_downloaded_netinfo();
    void show_verdict(const engine::RunSummary& record);
    // Writes the run's RESULT through the engine's record builder; says so on the console when
    // the history could not take it (it then waits in the outbox).
    void record_run(const engine::Event& result);

    // A download worker and its progress dialog, wired and not started.
    std::pair<FileDownloaderWorker*, QProgressDialog*> create_download_worker(
        const QString& download_url, const QString& save_filename, const QString& progress_title,
        IdTokenProvider id_token = {});

    Ui_main* _form;
    QWidget* _window;
    QString* _last_browsed_path;
    DeviceSession* _session;
    TabHost* _host;
    std::optional<QJsonObject> _current_update_info;
    std::optional<QString> _netinfo_filename;
    // The temporary file of a downloaded network information, removed once its run ended.
    std::optional<QString> _downloaded_netinfo;
    // Where the network information of the current run came from: its address, "file", or "".
    QString _netinfo_source;
    // What the window shows of the run in progress: the images it announced (their bars) and
    // where it goes after them.
    int _images_announced = 0;
    bool _purge_follows = false;
    bool _boot_follows = false;
};

}  // namespace tandrel::app
