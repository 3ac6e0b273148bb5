#include "app/update_tab/update_tab_controller.h"

#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QProgressDialog>

#include <algorithm>
#include <exception>

#include "app/auth/auth_errors.h"
#include "app/auth/release_sign_in.h"
#include "app/background_processes/release.h"
#include "app/background_processes/server_settings.h"
#include "app/message_boxes/message_boxes.h"
#include "app/update_tab/network_info_mode.h"
#include "app/update_tab/sdk_select_dialog.h"
#include "ui_main.h"

namespace tandrel::app {

UpdateTabController::UpdateTabController(Ui_main* form, QWidget* window, QString* last_browsed_path)
    : QObject(window), _form(form), _window(window), _last_browsed_path(last_browsed_path) {}

void UpdateTabController::findFile(const QString& title, QLineEdit* lineEditWidget,
                                   const QString& filter) {
    const QString start =
        lineEditWidget->text().isEmpty() ? *_last_browsed_path : lineEditWidget->text();
    const QString chosen = QFileDialog::getOpenFileName(_window, title, start, filter);
    if (chosen.isEmpty()) return;
    *_last_browsed_path = QFileInfo(chosen).absolutePath();
    lineEditWidget->setText(QFileInfo(chosen).absoluteFilePath());
}

void UpdateTabController::network_info_update_mode_changed(int index) {
    const bool manual = index == MANUAL;
    _form->lineEditNetworkUpdate->setVisible(manual);
    _form->btnNetworkUpdate->setVisible(manual);
    _form->btnNetworkUpdateDownload->setVisible(manual);
}

std::pair<FileDownloaderWorker*, QProgressDialog*> UpdateTabController::create_download_worker(
    const QString& download_url, const QString& save_filename, const QString& progress_title,
    IdTokenProvider id_token) {
    auto* worker = id_token ? new FileDownloaderWorker(this, download_url, save_filename,
                                                       IdTokenProvider(std::move(id_token)))
                            : new FileDownloaderWorker(this, download_url, save_filename);
    auto* dialog = new QProgressDialog(progress_title, "Cancel Download", 0, 100, _window);
    // With the defaults, reaching the maximum hides the dialog and ends its modal loop as if it
    // had been cancelled; the outcome comes from the worker's signals instead.
    dialog->setAutoReset(false);
    dialog->setAutoClose(false);
    dialog->setMinimumDuration(0);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setValue(0);
    connect(worker, &QThread::started, dialog, &QProgressDialog::show);
    connect(worker, &FileDownloaderWorker::progress, dialog, [dialog](double fraction) {
        // Without a content length the fraction can pass 1.0; the bar stops at its end.
        dialog->setValue(std::clamp(int(fraction * 100), 0, 100));
    });
    connect(dialog, &QProgressDialog::canceled, worker, &FileDownloaderWorker::cancel_download,
            Qt::DirectConnection);
    connect(worker, &FileDownloaderWorker::raisedError, this,
            [this](const QString& text) { emit activity(text + "\n"); });
    connect(worker, &QThread::finished, dialog, [dialog] {
        dialog->reset();
        dialog->accept();
    });
    return {worker, dialog};
}

UpdateTabController::DownloadOutcome UpdateTabController::run_download(
    const QString& url, const QString& destination, const QString& progress_title,
    IdTokenProvider id_token) {
    auto [worker, dialog] =
        create_download_worker(url, destination, progress_title, std::move(id_token));
    QPointer<FileDownloaderWorker> guard(worker);
    _download_worker = worker;
    bool completed = false;
    bool failed = false;
    bool finished = false;
    connect(worker, &FileDownloaderWorker::completed, dialog, [&completed] { completed = true; });
    _last_download_error.clear();
    connect(worker, &FileDownloaderWorker::raisedError, dialog, [this, &failed](const QString& e) {
        failed = true;
        _last_download_error = e;
    });
    QEventLoop ended;
    connect(worker, &QThread::finished, &ended, [&] {
        finished = true;
        ended.quit();
    });
    worker->start();
    dialog->exec();
    // The dialog can close before the thread ends (Cancel, Escape): cancel and let it finish
    // while this thread keeps serving events.
    if (!finished && guard) {
        guard->cancel_download();
        ended.exec();
    }
    dialog->deleteLater();
    if (_download_worker == worker) _download_worker = nullptr;
    if (completed) return DownloadOutcome::COMPLETED;
    if (failed) return DownloadOutcome::FAILED;
    return DownloadOutcome::CANCELLED;
}

void UpdateTabController::cancel_download_and_wait() {
    if (!_download_worker) return;
    QPointer<FileDownloaderWorker> worker = _download_worker;
    worker->cancel_download();
    // Its end also closes the dialog, whose modal loop then returns in run_download.
    if (worker->isRunning()) {
        QEventLoop ended;
        connect(worker, &QThread::finished, &ended, &QEventLoop::quit);
        if (worker && worker->isRunning()) ended.exec();
    }
}

std::optional<UpdateTabController::NetworkInfoFetch> UpdateTabController::network_info_fetch(
    const char* server_path) {
    if (!zentrik_auth::release_downloads_enabled()) {
        const ServerAddress server =
            server_address(NETWORK_INFO_SERVER_KEY, NETWORK_INFO_SERVER_DEFAULT);
        if (!server.ok()) {
            display_error(_window, server.error);
            return std::nullopt;
        }
        const QString url = join_url(server.url, server_path).toString();
        return NetworkInfoFetch{url, {}, url};
    }
    // The release service knows the files by their path on the file server.
    const QString key = QString::fromLatin1(server_path).mid(1);
    const ServerAddress service = server_address(RELEASE_SERVICE_KEY, RELEASE_SERVICE_DEFAULT);
    if (!service.ok()) {
        display_error(_window, service.error);
        return std::nullopt;
    }
    // A sign-in error says what happened in what() and what to do in reason(): both reach the user.
    const auto explained = [](const zentrik_auth::SignInRequiredError& e) {
        return QString::fromStdString(std::string(e.what()) + ": " + e.reason());
    };
    try {
        auto source =
            release_token_source ? release_token_source() : zentrik_auth::make_id_token_source();
        // Runs on the download thread, whose errors are shown by their text alone.
        auto id_token = [source = std::move(source),
                         explained](const std::atomic_bool* stop) -> QString {
            try {
                return source(stop);
            } catch (const zentrik_auth::SignInRequiredError& e) {
                throw std::runtime_error(explained(e).toStdString());
            }
        };
        return NetworkInfoFetch{key, std::move(id_token), release_url(service.url, key).toString()};
    } catch (const zentrik_auth::SignInRequiredError& e) {
        display_error(_window, QStringLiteral("Downloads come through the release service, which "
                                              "needs a signed-in account.\n") +
                                   explained(e));
        return std::nullopt;
    } catch (const std::exception& e) {
        display_error(_window, QStringLiteral("Downloads come through the release service, but the "
                                              "signed-in account could not be read: ") +
                                   QString::fromUtf8(e.what()));
        return std::nullopt;
    }
}

void UpdateTabController::downloadNetworkImage() {
    SDKSelectDialog select(_window);
    if (select.exec() != QDialog::Accepted) return;
    const auto row = network_info_download(select.sdkSelected());
    if (!row) {
        display_error(_window, "Invalid selection");
        return;
    }
    const auto fetch = network_info_fetch(row->path);
    if (!fetch) return;
    const QString path = QFileDialog::getSaveFileName(
        _window, "Save NetworkUpdate.bin as", row->default_filename, "NetworkUpdate (*.bin)");
    if (path.isEmpty()) return;
    if (run_download(fetch->address, path, "Downloading Network Info...", fetch->id_token) ==
        DownloadOutcome::COMPLETED)
        _form->lineEditNetworkUpdate->setText(path);
}

}  // namespace tandrel::app
