#pragma once
// The Update tab's file choosers and downloads: image files, the network-information mode, and a
// network-information file fetched from the file server or the release service behind a modal
// progress dialog. Programming itself stays with the window and the device session.
#include <functional>
#include <optional>
#include <utility>

#include <QObject>
#include <QPointer>
#include <QString>

#include "app/background_processes/file_downloader_worker.h"

class Ui_main;
class QLineEdit;
class QProgressDialog;
class QWidget;

namespace tandrel::app {

class UpdateTabController : public QObject {
    Q_OBJECT

  public:
    // Dialogs open over `window`; file choosers start in (and update) `last_browsed_path`, which
    // the window keeps in its settings.
    UpdateTabController(Ui_main* form, QWidget* window, QString* last_browsed_path);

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
    // Makes the ID-token source of release downloads; must run on this thread (the credential
    // store answers through its event loop). Tests replace it.
    std::function<IdTokenProvider()> release_token_source;
    // Cancels a running download and lets it end (closing the window).
    void cancel_download_and_wait();
    // The download in progress, if any (it deletes itself when its thread ends).
    QPointer<FileDownloaderWorker> _download_worker;
    // The error text of the last failed download, as its worker reported it.
    QString _last_download_error;

  public slots:
    void findFile(
        const QString& title, QLineEdit* lineEditWidget,
        const QString& filter = QStringLiteral("Image Files (*.img *.bin);;All Files (*.*)"));
    void network_info_update_mode_changed(int index);
    void downloadNetworkImage();

  signals:
    // A line for the window's activity console.
    void activity(const QString& text);

  private:
    // A download worker and its progress dialog, wired and not started.
    std::pair<FileDownloaderWorker*, QProgressDialog*> create_download_worker(
        const QString& download_url, const QString& save_filename, const QString& progress_title,
        IdTokenProvider id_token = {});

    Ui_main* _form;
    QWidget* _window;
    QString* _last_browsed_path;
};

}  // namespace tandrel::app
