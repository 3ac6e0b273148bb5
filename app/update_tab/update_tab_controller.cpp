/*
 * Takes the image files chosen on the tab through a programming run: it checks them, fetches
 * network information when asked, hands the request to the session's worker and follows the run to
 * its verdict. Each step of a module update can stop the chain, and the window enters PROGRAMMING
 * only after the worker has accepted the request. From then on the session's signals drive
 * everything: they move the bars, switch the window to the purge or boot, and finally deliver the
 * result. The flags set in begin_run, the network-information name and the downloaded file's path
 * are the state shared between those handlers.
 */
#include "app/update_tab/update_tab_controller.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QProgressDialog>
#include <QScopeGuard>
#include <QTemporaryFile>

#include <algorithm>
#include <array>
#include <exception>

#include "app/auth/auth_errors.h"
#include "app/auth/release_sign_in.h"
#include "app/background_processes/part_file.h"
#include "app/background_processes/release.h"
#include "app/background_processes/serial_worker.h"
#include "app/background_processes/server_settings.h"
#include "app/connection/device_session.h"
#include "app/connection/tab_host.h"
#include "app/message_boxes/message_boxes.h"
#include "app/update_tab/network_info_mode.h"
#include "app/update_tab/sdk_select_dialog.h"
#include "app/update_tab/update_progress.h"
#include "engine/records.h"
#include "ui_main.h"

namespace tandrel::app {

// The window is the QObject parent, so it deletes this controller. The other pointers are borrowed
// and have to stay valid for as long as signals can arrive.
UpdateTabController::UpdateTabController(Ui_main* form, QWidget* window, QString* last_browsed_path,
                                         DeviceSession* session, TabHost* host)
    : QObject(window),
      _form(form),
      _window(window),
      _last_browsed_path(last_browsed_path),
      _session(session),
      _host(host) {
    using C = UpdateTabController;
    connect(session, &DeviceSession::update_begin, this, &C::update_begin);
    connect(session, &DeviceSession::update_step_begin, this, &C::update_step_begin);
    connect(session, &DeviceSession::update_progress, this, &C::update_progress);
    connect(session, &DeviceSession::update_complete, this, &C::update_complete);
    // After the Device Logs tab's own handler (made first), which ends the purge's log step.
    connect(session, &DeviceSession::log_processing_done, this, &C::purge_done);
    connect(session, &DeviceSession::run_ended, this, &C::run_ended);
}

// Opens the chooser at the field's current path, or in the last browsed folder when the field is
// empty.
void UpdateTabController::findFile(const QString& title, QLineEdit* lineEditWidget,
                                   const QString& filter) {
    const QString start =
        lineEditWidget->text().isEmpty() ? *_last_browsed_path : lineEditWidget->text();
    const QString chosen = QFileDialog::getOpenFileName(_window, title, start, filter);
    // Cancelling the chooser gives an empty string; both the field and the remembered folder then
    // keep their values.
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

// Builds the worker and dialog and wires them, but starts neither, so that run_download can add
// its own connections before the first signal. An empty `id_token` selects the constructor for a
// plain address.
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
    // Without this, QProgressDialog waits to judge whether the operation is long enough to deserve
    // a dialog.
    dialog->setMinimumDuration(0);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setValue(0);
    connect(worker, &QThread::started, dialog, &QProgressDialog::show);
    // The worker reports a fraction and the bar shows whole percents, cut rather than rounded:
    // 0.429 gives 42, and 1.3 is held at 100.
    connect(worker, &FileDownloaderWorker::progress, dialog, [dialog](double fraction) {
        // Without a content length the fraction can pass 1.0; the bar stops at its end.
        dialog->setValue(std::clamp(int(fraction * 100), 0, 100));
    });
    connect(dialog, &QProgressDialog::canceled, worker, &FileDownloaderWorker::cancel_download,
            Qt::DirectConnection);
    connect(worker, &FileDownloaderWorker::raisedError, this,
            [this](const QString& text) { emit activity(text + "\n"); });
    // Ending the thread closes the dialog whatever the outcome, which lets exec() in run_download
    // return.
    connect(worker, &QThread::finished, dialog, [dialog] {
        dialog->reset();
        dialog->accept();
    });
    return {worker, dialog};
}

// The outcome is read from flags that the worker's signals set, not from the dialog's result code,
// because the dialog also closes when the download ends normally. The call returns only after the
// thread has finished, so the flags captured by reference outlive their use.
UpdateTabController::DownloadOutcome UpdateTabController::run_download(
    const QString& url, const QString& destination, const QString& progress_title,
    IdTokenProvider id_token) {
    auto [worker, dialog] =
        create_download_worker(url, destination, progress_title, std::move(id_token));
    // The worker deletes itself after its thread ends, so after the modal loop it may only be
    // reached through this guard.
    QPointer<FileDownloaderWorker> guard(worker);
    _download_worker = worker;
    bool completed = false;
    bool failed = false;
    bool finished = false;
    // The dialog as context makes these handlers run on the GUI thread, where the local flags
    // live, rather than on the download thread.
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
    // Started only after every connection is made, so that even a download that ends at once is
    // noticed.
    worker->start();
    dialog->exec();
    // The dialog can close before the thread ends (Cancel, Escape): cancel and let it finish
    // while this thread keeps serving events.
    if (!finished && guard) {
        guard->cancel_download();
        ended.exec();
    }
    // The dialog's parent is the window, so without this each download would leave a hidden dialog
    // behind until the window closes.
    dialog->deleteLater();
    // Cleared only if it still points to this download's worker.
    if (_download_worker == worker) _download_worker = nullptr;
    // Completion is tested first: a file that arrived in full counts as COMPLETED even when Cancel
    // was pressed at the last moment. With neither signal seen, the download was cancelled.
    if (completed) return DownloadOutcome::COMPLETED;
    if (failed) return DownloadOutcome::FAILED;
    return DownloadOutcome::CANCELLED;
}

// Returns at once when no download is running. Otherwise it spins a nested event loop, since
// blocking here would also hold up the dialog that run_download is waiting in.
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

// Chooses between two routes. The plain file server yields a full URL and no token provider; the
// release service yields a file key plus a provider. Callers pass address and provider on to
// run_download without needing to know which route was taken. Problems are shown here, so a caller
// that gets nothing just returns.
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
        // The address doubles as the source kept for the run's record, as it is already a complete
        // URL.
        return NetworkInfoFetch{url, {}, url};
    }
    // The release service knows the files by their path on the file server.
    const QString key = QString::fromLatin1(server_path).mid(1);
    // The key is the server path without its first character: "/a/b.bin" becomes "a/b.bin".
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
            // Only the text of an exception is shown from the download thread, so the advice in
            // reason() is folded into the message here; otherwise the user would learn what
            // happened but not what to do.
            try {
                return source(stop);
            } catch (const zentrik_auth::SignInRequiredError& e) {
                throw std::runtime_error(explained(e).toStdString());
            }
        };
        // The worker is given the bare key as its address, while the record gets the full release
        // URL.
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

// Saves a chosen network-information file where the user wants it. The server setting and sign-in
// are checked before the save dialog opens, so nobody picks a destination for a download that
// cannot start.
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
    // The field changes only after a complete download; a failed or cancelled one leaves the
    // earlier choice in place.
    if (run_download(fetch->address, path, "Downloading Network Info...", fetch->id_token) ==
        DownloadOutcome::COMPLETED)
        _form->lineEditNetworkUpdate->setText(path);
}

// A run that could not be recorded does not stop the caller: the writer's message goes to the
// console and the verdict still follows.
void UpdateTabController::record_run(const engine::Event& result) {
    const engine::RecordWriter writer(
        engine::RecordContext{QStringLiteral("tandrel"), {}, {}, {}, {}});
    const engine::RecordOutcome outcome = writer.write(result);
    if (!outcome.recorded) _host->activity_log_line(outcome.message + QLatin1Char('\n'));
}

// The connected chip decides which fields are used. For a chip type other than these two, nothing
// happens.
void UpdateTabController::perform_update() {
    if (_session->chip_type() == device::CHIP_TYPE_MODULE) {
        perform_update_module();
    } else if (_session->chip_type() == device::CHIP_TYPE_BLE) {
        perform_update_ble();
    }
}

// Runs the steps in order and stops at the first that returns false; that step has already told
// the user why, or the user cancelled it.
void UpdateTabController::perform_update_module() {
    const QString si = _form->lineEditSystemImage->text();
    const QString ua = _form->lineEditUserApp->text();
    _netinfo_source.clear();
    // A downloaded file is ours alone: it stays only while a run programs it.
    discard_downloaded_netinfo();
    bool accepted = false;
    // Covers each early return below: a file downloaded for a run that never starts is removed.
    // Once `accepted` is set the file must survive this function, because the worker still has to
    // program it; run_ended removes it then.
    const auto discard_unless_accepted = qScopeGuard([this, &accepted] {
        if (!accepted) discard_downloaded_netinfo();
    });

    if (!choose_network_info()) return;
    // With Skip there is no file name, and the empty string stands for "no such image" in the
    // steps that follow.
    const QString ni = _netinfo_filename.value_or(QString());
    if (!confirm_update_files(si, ua, ni)) return;
    if (!request_update(si, ua, ni)) return;
    accepted = true;
    _host->set_ui_state(UiState::PROGRAMMING);
}

// Settles `_netinfo_filename` for this run. Later steps and the progress bars read it, so each
// mode that goes on must either set it or clear it.
bool UpdateTabController::choose_network_info() {
    const int mode = _form->networkInfoModeComboBox->currentIndex();
    if (mode == LATEST_SDK2 || mode == LATEST_SDK1)
        return download_latest_network_info(mode == LATEST_SDK2);
    // Clearing the name matters after an earlier run with network information: its file would
    // otherwise be programmed again.
    if (mode == SKIP) {
        _netinfo_filename.reset();
        return true;
    }
    // An empty field in Manual mode would program without network information and pass: the
    // user asked for a file and gets told, not a unit without one.
    const QString manual = _form->lineEditNetworkUpdate->text();
    if (manual.trimmed().isEmpty()) {
        display_error(_window, MANUAL_WITHOUT_FILE);
        return false;
    }
    _netinfo_filename = manual;
    _netinfo_source = "file";
    return true;
}

std::optional<QString> UpdateTabController::create_network_info_temp_file() {
    QString folder_error;
    // An empty folder name signals failure, with the reason in `folder_error`.
    const QString folder = private_download_folder(&folder_error);
    QTemporaryFile temp(QDir(folder).filePath("NetworkInfo-XXXXXX.bin"));
    // Only the unique name is wanted from QTemporaryFile. With auto-removal left on, the file
    // would vanish when `temp` goes out of scope, before the download writes to it.
    temp.setAutoRemove(false);
    // The folder is tested first, so that with no private folder the file is never opened relative
    // to the current directory.
    if (folder.isEmpty() || !temp.open()) {
        display_error(_window, "Cannot create a temporary file for the network information: " +
                                   (folder.isEmpty() ? folder_error : temp.errorString()));
        return std::nullopt;
    }
    // The real name, with the X's replaced, exists only once open() has succeeded.
    const QString path = temp.fileName();
    temp.close();
    return path;
}

// Resolves the address before creating the temporary file, so a bad setting or missing sign-in
// leaves nothing on disk. True means the file is complete and the same device is still connected
// and idle.
bool UpdateTabController::download_latest_network_info(bool sdk2) {
    const auto fetch =
        network_info_fetch(NETWORKINFO_DOWNLOAD_INFO[sdk2 ? SDK_2_DEFAULT : SDK_1_5_6].path);
    if (!fetch) return false;
    const auto path = create_network_info_temp_file();
    if (!path) return false;
    _netinfo_filename = *path;
    // The second copy of the path marks the file as one to delete. A file the user picked in
    // Manual mode is never put here, so it is never removed.
    _downloaded_netinfo = *path;
    _host->activity_log(
        QString(sdk2 ? "\nDownloading latest SDK 2 network information to temp file "
                     : "\nDownloading latest SDK 1 (Legacy) network information to "
                       "temp file ") +
            *path + " ... ",
        false);
    // Remembers which worker was connected. A QPointer turns null when that object is destroyed,
    // so a new worker created at the same memory address is not mistaken for it.
    const QPointer<SerialWorker> worker_before(_session->worker());
    // Taken before the download, so the record of a failed one carries its real start time.
    const auto started = std::chrono::system_clock::now();
    const auto outcome =
        run_download(fetch->address, *path, "Downloading Network Info...", fetch->id_token);
    if (outcome == UpdateTabController::DownloadOutcome::CANCELLED) {
        _host->activity_log("cancelled\n", false);
        return false;
    }
    if (outcome == UpdateTabController::DownloadOutcome::FAILED) {
        report_network_info_download_failed(started);
        return false;
    }
    _host->activity_log("done\n", false);
    // Set only now, as a download that did not complete has no source to report.
    _netinfo_source = fetch->source;
    // The connection may have ended or changed while the dialog ran.
    if (!worker_before || worker_before != _session->worker() ||
        _session->state() != UiState::CONNECTED) {
        _host->activity_log(
            "The connection changed during the download; nothing was programmed.\n");
        return false;
    }
    return true;
}

void UpdateTabController::report_network_info_download_failed(
    std::chrono::system_clock::time_point started) {
    // A FAIL on the tab is a failed run of this unit: the history keeps it like any other.
    const engine::Event result = engine::download_failed_result(
        _form->lineEditDeviceId->text().toStdString(), _form->lineEditRegCode->text().toStdString(),
        started, _last_download_error.trimmed().toStdString());
    // No worker took part in this failure, so run_ended will not be called for it; the record,
    // console line, verdict and box are produced from here.
    record_run(result);
    report_unit_failure(engine::run_summary(result), engine::download_failed_how_far_text(),
                        engine::download_failed_next_text());
}

// Refuses an empty selection, asks before a system image goes in without a user application, then
// opens each chosen file to prove it is readable before the device is touched.
bool UpdateTabController::confirm_update_files(const QString& si, const QString& ua,
                                               const QString& ni) {
    if (si.isEmpty() && ua.isEmpty() && ni.isEmpty()) {
        display_error(_window, "No updates selected");
        return false;
    }
    if (!si.isEmpty() && ua.isEmpty() &&
        !display_ok_cancel(_window,
                           "Programming a system image may overwrite the existing user app, and "
                           "no new user app has been specified. Are you sure you want to "
                           "continue?")) {
        return false;
    }
    // Empty paths are images that were not chosen. Opening for reading catches a missing file as
    // well as one without read permission.
    for (const QString& path : {si, ua, ni}) {
        if (path.isEmpty()) continue;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            display_error(_window, "File not found: " + file.errorString());
            return false;
        }
    }
    return true;
}

// Hands the whole sequence to the worker in one request. If the worker throws, begin_run is not
// reached, so the previous verdict and the run flags stay as they were.
bool UpdateTabController::request_update(const QString& si, const QString& ua, const QString& ni) {
    if (!_session->worker()) {
        display_error(_window, "No device is connected.");
        return false;
    }
    // The request first: the window enters PROGRAMMING only once the worker took it. The purge
    // and boot chosen go with it: the worker runs the engine's whole sequence.
    SerialWorker::AfterImages after;
    after.purge = _form->checkBoxAutoPurge->isChecked();
    // The path for the log's copy is asked for only when a purge will follow.
    after.purge_copy = after.purge ? _host->safe_purge_copy_path() : QString();
    after.boot = _form->checkBoxAutoBoot->isChecked();
    if (!ni.isEmpty()) after.network_info_source = _netinfo_source;
    try {
        // Mind the argument order: user application, network information, system image, which
        // differs from this method's own parameters. They are all strings, so the compiler would
        // not notice a swap.
        _session->worker()->set_pending_update(ua, ni, si, after);
    } catch (const std::exception& e) {
        display_error(_window, QString::fromUtf8(e.what()));
        return false;
    }
    begin_run(after.purge, after.boot);
    return true;
}

// The BLE counterpart of the module update: one file, no network information, and neither purge
// nor boot afterwards.
void UpdateTabController::perform_update_ble() {
    const QString path = _form->lineEditBLEImage->text();
    if (path.isEmpty()) {
        display_error(_window, "No BLE firmware selected");
        return;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        display_error(_window, "File not found: " + file.errorString());
        return;
    }
    file.close();
    if (!_session->worker()) {
        display_error(_window, "No device is connected.");
        return;
    }
    // Drops the source left by an earlier module run.
    _netinfo_source.clear();
    try {
        _session->worker()->set_pending_update_ble(path);
    } catch (const std::exception& e) {
        display_error(_window, QString::fromUtf8(e.what()));
        return;
    }
    begin_run(false, false);
    _host->set_ui_state(UiState::PROGRAMMING);
}

namespace {

// The position in this array is the only link between a file and its bar, so the order must stay
// the same as in bars() below and in matching_bars().
std::array<QString, 4> bar_files(const Ui_main& ui, const std::optional<QString>& netinfo) {
    return {ui.lineEditSystemImage->text(), ui.lineEditUserApp->text(), netinfo.value_or(QString()),
            ui.lineEditBLEImage->text()};
}

std::array<QProgressBar*, 4> bars(const Ui_main& ui) {
    return {ui.progressBarSystemImage, ui.progressBarUserApp, ui.progressBarNetworkInfo,
            ui.progressBarBLE};
}

}  // namespace

// Resets the bars of an announced image. If the same file was chosen in two fields, both bars
// match and both are reset.
void UpdateTabController::update_begin(const QString& update_info_str) {
    const auto message = parse_update_message(update_info_str, false);
    if (!message) return;
    // Counted even when no bar matches the name, because run_ended uses the number to say how far
    // a failed run got.
    ++_images_announced;
    const auto all = bars(*_form);
    for (int i : matching_bars(bar_files(*_form, _netinfo_filename), message->name)) {
        QProgressBar* bar = all[std::size_t(i)];
        bar->setVisible(true);
        // A provisional range; update_step_begin replaces it with the step's size in bytes.
        bar->setMaximum(100);
        bar->setValue(0);
    }
}

// Remembers the step, since update_progress receives only a byte count and needs this name to find
// its bar.
void UpdateTabController::update_step_begin(const QString& update_step_str) {
    const auto message = parse_update_message(update_step_str, true);
    if (!message) return;
    QJsonObject info;
    info.insert("name", message->name);
    info.insert("file_size", double(*message->file_size));
    _current_update_info = info;
    const auto found = matching_bars(bar_files(*_form, _netinfo_filename), message->name);
    if (found.empty()) return;
    // Unlike update_begin, a step moves only the first matching bar in table order.
    QProgressBar* bar = bars(*_form)[std::size_t(found.front())];
    bar->setVisible(true);
    // QProgressBar counts in int; an image beyond 2 GiB is not a module image.
    bar->setMaximum(int(std::min<qint64>(*message->file_size, INT32_MAX)));
}

// The bar counts bytes, not percents: with a step of 4096 bytes, 1024 sent shows as a quarter.
// Progress that arrives before any step has been announced is ignored.
void UpdateTabController::update_progress(quint64 tx_bytes) {
    if (!_current_update_info) return;
    const QString name = _current_update_info->value("name").toString();
    const auto found = matching_bars(bar_files(*_form, _netinfo_filename), name);
    if (found.empty()) return;
    bars(*_form)[std::size_t(found.front())]->setValue(int(std::min<quint64>(tx_bytes, INT32_MAX)));
}

void UpdateTabController::update_complete() {
    // The purge and boot chosen with Update Device follow in the worker's same request, in the
    // engine's order; the window only shows where the run is.
    const bool running = _session->run_in_progress();
    // With both purge and boot chosen, this branch wins and `_boot_follows` stays set for
    // purge_done to use. With boot alone, the next branch goes straight to the device's output.
    if (running && _purge_follows) {
        // The purge's own completion returns the window to CONNECTED (or, when the boot
        // follows, to BOOTING); until then no update request can reach a busy worker.
        _session->set_log_step(QStringLiteral("log purge"));
        _host->set_ui_state(UiState::LOG_PROCESSING);
    } else if (running && _boot_follows) {
        _boot_follows = false;
        show_boot();
    } else if (!running) {
        _host->set_ui_state(UiState::CONNECTED);
    }
    // Otherwise the window stays in PROGRAMMING until the run's RESULT.
}

// The signal also ends log work that is not part of a run, so both conditions are needed to keep
// such work from switching the window to BOOTING.
void UpdateTabController::purge_done() {
    if (!_session->run_in_progress() || !_purge_follows) return;
    _purge_follows = false;
    if (_boot_follows) {
        _boot_follows = false;
        show_boot();  // the worker boots the unit next, in the same request
    }
}

// Brings the output tab to the front before the state changes.
void UpdateTabController::show_boot() {
    _form->tabWidget->setCurrentWidget(_form->tabDeviceOutput);
    _host->set_ui_state(UiState::BOOTING);
}

// ---- the end of each programming run ----

void UpdateTabController::begin_run(bool purge_follows, bool boot_follows) {
    // The banner was about the last run; the bars are about to follow this one.
    clear_verdict();
    // These values belong to one run. The flags are set before the session starts the run, so the
    // handlers do not see those of the previous one.
    _images_announced = 0;
    _purge_follows = purge_follows;
    _boot_follows = boot_follows;
    _session->begin_run(_session->worker());
}

// Lists what was chosen for the connected chip type, leaving out empty fields, so a BLE path left
// in its field is not named after a module run.
std::vector<engine::ShownImage> UpdateTabController::chosen_images() const {
    std::vector<engine::ShownImage> images;
    const auto add = [&](const char* kind, const QString& path) {
        if (!path.isEmpty()) images.push_back(engine::ShownImage{QLatin1String(kind), path});
    };
    if (_session->chip_type() == device::CHIP_TYPE_BLE) {
        add("BLE firmware", _form->lineEditBLEImage->text());
    } else {
        add("system image", _form->lineEditSystemImage->text());
        add("user application", _form->lineEditUserApp->text());
        add("network information", _netinfo_filename.value_or(QString()));
    }
    return images;
}

// Closes the run in a fixed order: window state, console, history, removal of the downloaded file,
// banner and, last, the box for a failure the user did not ask for.
void UpdateTabController::run_ended(SerialWorker*, const engine::Event& result) {
    const engine::RunSummary summary = engine::run_summary(result);
    // Only a window still in PROGRAMMING goes back to CONNECTED. After a boot it is in BOOTING and
    // has to stay there, as the device is running its application.
    if (!result.failure && _session->state() == UiState::PROGRAMMING)
        _host->set_ui_state(UiState::CONNECTED);
    const bool stopped = result.failure && result.failure->kind == engine::FailureKind::CANCELLED;
    // The error's own line first, then the unit's line on a line of its own.
    if (result.failure)
        _host->activity_log_line(stopped ? QStringLiteral("Programming cancelled\n")
                                         : QStringLiteral("Error: ") + summary.error +
                                               QLatin1Char('\n'));
    _host->activity_log_line(summary.console_text(), false);
    record_run(result);
    discard_downloaded_netinfo();
    // The banner names the files the user chose; the console and the history what went in.
    engine::RunSummary shown = summary;
    // The download was deleted just above, but `_netinfo_filename` still holds its name, so the
    // banner can list it.
    shown.images = chosen_images();
    show_verdict(shown);
    // A cancelled run gets its console line and banner but no box, since the user stopped it.
    if (!result.failure || stopped) return;
    const bool ble = _session->chip_type() == device::CHIP_TYPE_BLE;
    // The count of announced images goes in with the result, so the text can say how far this unit
    // got.
    const QString how_far = engine::how_far_text(engine::run_progress(result, _images_announced));
    _host->display_unit_error(engine::unit_failure_text(
        summary, how_far, engine::what_next_text(summary.failed_step, ble)));
}

// ---- the unit's verdict ----

void UpdateTabController::show_verdict(const engine::RunSummary& record) {
    QLabel* banner = _form->lblUpdateVerdict;
    const bool pass = record.passed();
    banner->setText(engine::verdict_text(record));
    // Keeps the verdict in a form that code can read without parsing the banner's text.
    banner->setProperty("verdict", pass ? "PASS" : "FAIL");
    // Fixed colours on both themes: green and red read the same in light and dark.
    banner->setStyleSheet(pass ? QStringLiteral("QLabel { background-color: #1b7d35; color: "
                                                "white; padding: 8px; font-weight: bold; }")
                               : QStringLiteral("QLabel { background-color: #b3261e; color: "
                                                "white; padding: 8px; font-weight: bold; }"));
    banner->setVisible(true);
}

void UpdateTabController::clear_verdict() {
    _form->lblUpdateVerdict->setVisible(false);
    _form->lblUpdateVerdict->clear();
    // Setting an invalid QVariant removes the dynamic property, so a cleared banner reads as
    // neither PASS nor FAIL.
    _form->lblUpdateVerdict->setProperty("verdict", QVariant());
}

bool UpdateTabController::verdict_shown() const {
    // isHidden() reports only whether the banner itself was hidden. isVisible() would also be
    // false while another tab is in front, although the verdict is still there.
    return !_form->lblUpdateVerdict->isHidden();
}

void UpdateTabController::report_unit_failure(const engine::RunSummary& record,
                                              const QString& how_far, const QString& next) {
    _host->activity_log_line(QStringLiteral("Error: ") + record.error + QLatin1Char('\n'));
    show_verdict(record);
    _host->display_unit_error(engine::unit_failure_text(record, how_far, next));
}

// Deletes only a file that this controller downloaded. Forgetting the path afterwards makes a
// second call do nothing, which matters because both the start and the end of a run come through
// here.
void UpdateTabController::discard_downloaded_netinfo() {
    if (_downloaded_netinfo) QFile::remove(*_downloaded_netinfo);
    _downloaded_netinfo.reset();
}

}  // namespace tandrel::app
