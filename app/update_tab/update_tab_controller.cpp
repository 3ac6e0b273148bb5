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
}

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

namespace {

const QString STEP_PROGRAMMING = QLatin1String(engine::RUN_STEP_PROGRAMMING);
const QString STEP_PURGE = QLatin1String(engine::RUN_STEP_PURGE);
const QString STEP_BOOT = QLatin1String(engine::RUN_STEP_BOOT);
const QString STEP_NETWORK_INFO = QLatin1String(engine::RUN_STEP_NETWORK_INFO);

engine::ImageRole role_named(const QString& name) {
    using engine::ImageRole;
    for (ImageRole role : {ImageRole::SYSTEM_IMAGE, ImageRole::USER_APP, ImageRole::NETWORK_INFO,
                           ImageRole::SYSTEM_IMAGE_2, ImageRole::BLE})
        if (name == QLatin1String(engine::role_name(role))) return role;
    return ImageRole::SYSTEM_IMAGE;
}

std::chrono::system_clock::time_point time_of(const QDateTime& time) {
    return std::chrono::system_clock::time_point(
        std::chrono::milliseconds(time.toMSecsSinceEpoch()));
}

// The run as the engine's one record builder takes it: the same fields, step names and failure
// wording as the station's and the command-line tools' records.
engine::Event result_event(const engine::RunSummary& record,
                           const std::optional<engine::Failure>& failure) {
    engine::Event e;
    e.kind = engine::EventKind::RESULT;
    e.module_id = record.module_id.toStdString();
    e.registration_code = record.registration_code.toStdString();
    e.started = time_of(record.started);
    e.ended = time_of(record.started.addMSecs(record.duration_ms));
    e.retries = record.retries;
    e.failure = failure;
    e.result = !failure                                          ? engine::Result::PASS
               : failure->kind == engine::FailureKind::CANCELLED ? engine::Result::CANCELLED
                                                                 : engine::Result::FAIL;
    if (failure) e.step = failure->step;
    for (const engine::ShownImage& image : record.images) {
        engine::SentImage sent;
        sent.role = role_named(image.kind);
        sent.name = image.path.toStdString();
        sent.command = std::string(engine::image_command(sent.role));
        sent.size = std::uint64_t(std::max<qint64>(0, image.size));
        sent.sha256 = image.sha256.toStdString();
        sent.source =
            sent.role == engine::ImageRole::NETWORK_INFO && !record.network_info_source.isEmpty()
                ? record.network_info_source.toStdString()
                : std::string("file");
        e.images.push_back(std::move(sent));
    }
    if (!record.purges.empty())
        e.purge_copy = engine::PurgeCopy{record.purges.front().copy_path.toStdString(),
                                         record.purges.front().copy_sha256.toStdString()};
    return e;
}

}  // namespace

void UpdateTabController::record_run(const engine::RunSummary& record,
                                     const std::optional<engine::Failure>& failure) {
    const engine::RecordWriter writer(
        engine::RecordContext{QStringLiteral("tandrel"), {}, {}, {}, {}});
    const engine::RecordOutcome outcome = writer.write(result_event(record, failure));
    if (!outcome.recorded) _host->activity_log_line(outcome.message + QLatin1Char('\n'));
}

void UpdateTabController::perform_update() {
    if (_session->chip_type() == device::CHIP_TYPE_MODULE) {
        perform_update_module();
    } else if (_session->chip_type() == device::CHIP_TYPE_BLE) {
        perform_update_ble();
    }
}

void UpdateTabController::perform_update_module() {
    const QString si = _form->lineEditSystemImage->text();
    const QString ua = _form->lineEditUserApp->text();
    _netinfo_source.clear();
    // A downloaded file is ours alone: it stays only while a run programs it.
    discard_downloaded_netinfo();
    bool accepted = false;
    const auto discard_unless_accepted = qScopeGuard([this, &accepted] {
        if (!accepted) discard_downloaded_netinfo();
    });

    if (!choose_network_info()) return;
    const QString ni = _netinfo_filename.value_or(QString());
    if (!confirm_update_files(si, ua, ni)) return;
    std::vector<engine::ShownImage> images;
    if (!si.isEmpty()) images.push_back(engine::describe_image("system image", si));
    if (!ua.isEmpty()) images.push_back(engine::describe_image("user application", ua));
    if (!ni.isEmpty()) images.push_back(engine::describe_image("network information", ni));
    // The run listens before the worker hears of it: a small image may be sent before the
    // next line here runs, and a signal sent before its connection is lost to the record.
    begin_update_run(std::move(images), true);
    if (!request_update(si, ua, ni)) {
        abandon_update_run();
        return;
    }
    accepted = true;
    _host->set_ui_state(UiState::PROGRAMMING);
}

bool UpdateTabController::choose_network_info() {
    const int mode = _form->networkInfoModeComboBox->currentIndex();
    if (mode == LATEST_SDK2 || mode == LATEST_SDK1)
        return download_latest_network_info(mode == LATEST_SDK2);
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
    const QString folder = private_download_folder(&folder_error);
    QTemporaryFile temp(QDir(folder).filePath("NetworkInfo-XXXXXX.bin"));
    temp.setAutoRemove(false);
    if (folder.isEmpty() || !temp.open()) {
        display_error(_window, "Cannot create a temporary file for the network information: " +
                                   (folder.isEmpty() ? folder_error : temp.errorString()));
        return std::nullopt;
    }
    const QString path = temp.fileName();
    temp.close();
    return path;
}

bool UpdateTabController::download_latest_network_info(bool sdk2) {
    const auto fetch =
        network_info_fetch(NETWORKINFO_DOWNLOAD_INFO[sdk2 ? SDK_2_DEFAULT : SDK_1_5_6].path);
    if (!fetch) return false;
    const auto path = create_network_info_temp_file();
    if (!path) return false;
    _netinfo_filename = *path;
    _downloaded_netinfo = *path;
    _host->activity_log(
        QString(sdk2 ? "\nDownloading latest SDK 2 network information to temp file "
                     : "\nDownloading latest SDK 1 (Legacy) network information to "
                       "temp file ") +
            *path + " ... ",
        false);
    const QPointer<SerialWorker> worker_before(_session->worker());
    const QDateTime started = QDateTime::currentDateTime();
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

void UpdateTabController::report_network_info_download_failed(const QDateTime& started) {
    engine::RunSummary record;
    record.started = started;
    record.duration_ms = started.msecsTo(QDateTime::currentDateTime());
    record.module_id = _form->lineEditDeviceId->text();
    record.registration_code = _form->lineEditRegCode->text();
    record.failed_step = STEP_NETWORK_INFO;
    record.error = _last_download_error.trimmed().isEmpty() ? QStringLiteral("the download failed")
                                                            : _last_download_error.trimmed();
    record.result = "failed: " + record.error;
    // A FAIL on the tab is a failed run of this unit: the history keeps it like any other.
    record_run(record, engine::Failure{engine::Step::NETWORK_INFO_DOWNLOAD,
                                       engine::FailureKind::DOWNLOAD_FAILED,
                                       _last_download_error.trimmed().toStdString(), std::nullopt});
    report_unit_failure(record, engine::download_failed_how_far_text(),
                        engine::download_failed_next_text());
}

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

bool UpdateTabController::request_update(const QString& si, const QString& ua, const QString& ni) {
    if (!_session->worker()) {
        display_error(_window, "No device is connected.");
        return false;
    }
    // The request first: the window enters PROGRAMMING only once the worker took it. The purge
    // and boot chosen go with it: the worker runs the engine's whole sequence.
    SerialWorker::AfterImages after;
    after.purge = _form->checkBoxAutoPurge->isChecked();
    after.purge_copy = after.purge ? _host->safe_purge_copy_path() : QString();
    after.boot = _form->checkBoxAutoBoot->isChecked();
    if (_session->update_run()) {
        _session->update_run()->purge_after = after.purge;
        _session->update_run()->boot_after = after.boot;
    }
    try {
        _session->worker()->set_pending_update(ua, ni, si, after);
    } catch (const std::exception& e) {
        display_error(_window, QString::fromUtf8(e.what()));
        return false;
    }
    return true;
}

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
    _netinfo_source.clear();
    begin_update_run({engine::describe_image("BLE firmware", path)},
                     true);  // before the worker starts
    try {
        _session->worker()->set_pending_update_ble(path);
    } catch (const std::exception& e) {
        abandon_update_run();
        display_error(_window, QString::fromUtf8(e.what()));
        return;
    }
    _host->set_ui_state(UiState::PROGRAMMING);
}

namespace {

std::array<QString, 4> bar_files(const Ui_main& ui, const std::optional<QString>& netinfo) {
    return {ui.lineEditSystemImage->text(), ui.lineEditUserApp->text(), netinfo.value_or(QString()),
            ui.lineEditBLEImage->text()};
}

std::array<QProgressBar*, 4> bars(const Ui_main& ui) {
    return {ui.progressBarSystemImage, ui.progressBarUserApp, ui.progressBarNetworkInfo,
            ui.progressBarBLE};
}

}  // namespace

void UpdateTabController::update_begin(const QString& update_info_str) {
    const auto message = parse_update_message(update_info_str, false);
    if (!message) return;
    if (_session->update_run()) ++_session->update_run()->images_total;
    const auto all = bars(*_form);
    for (int i : matching_bars(bar_files(*_form, _netinfo_filename), message->name)) {
        QProgressBar* bar = all[std::size_t(i)];
        bar->setVisible(true);
        bar->setMaximum(100);
        bar->setValue(0);
    }
}

void UpdateTabController::update_step_begin(const QString& update_step_str) {
    const auto message = parse_update_message(update_step_str, true);
    if (!message) return;
    QJsonObject info;
    info.insert("name", message->name);
    info.insert("file_size", double(*message->file_size));
    _current_update_info = info;
    if (_session->update_run()) {
        ++_session->update_run()->images_started;
        _session->update_run()->image = message->name;
        _session->update_run()->image_size = *message->file_size;
        _session->update_run()->image_sent = 0;
    }
    const auto found = matching_bars(bar_files(*_form, _netinfo_filename), message->name);
    if (found.empty()) return;
    QProgressBar* bar = bars(*_form)[std::size_t(found.front())];
    bar->setVisible(true);
    // QProgressBar counts in int; an image beyond 2 GiB is not a module image.
    bar->setMaximum(int(std::min<qint64>(*message->file_size, INT32_MAX)));
}

void UpdateTabController::update_progress(quint64 tx_bytes) {
    if (_session->update_run()) _session->update_run()->image_sent = tx_bytes;
    if (!_current_update_info) return;
    const QString name = _current_update_info->value("name").toString();
    const auto found = matching_bars(bar_files(*_form, _netinfo_filename), name);
    if (found.empty()) return;
    bars(*_form)[std::size_t(found.front())]->setValue(int(std::min<quint64>(tx_bytes, INT32_MAX)));
}

void UpdateTabController::update_complete() {
    // The purge and boot chosen with Update Device follow in the worker's same request, in the
    // engine's order; the window only shows where the run is.
    const bool purge = _session->update_run() && _session->update_run()->purge_after;
    const bool boot = _session->update_run() && _session->update_run()->boot_after;
    if (_session->update_run()) {
        _session->update_run()->programmed = true;
        _session->update_run()->record.result = "programmed";
        _session->update_run()->purge_pending = purge;
        _session->update_run()->boot_pending = boot;
    }
    if (purge) {
        // The purge's own completion returns the window to CONNECTED (or, when the boot
        // follows, to BOOTING); until then no update request can reach a busy worker.
        _session->set_log_step(QStringLiteral("log purge"));
        _host->set_ui_state(UiState::LOG_PROCESSING);
    } else if (boot) {
        show_boot();
    } else {
        _host->set_ui_state(UiState::CONNECTED);
    }
    if (_session->update_run() && !purge && !boot) finish_update_run();
}

void UpdateTabController::update_run_purge_done() {
    if (!_session->update_run() || !_session->update_run()->purge_pending) return;
    _session->update_run()->purge_pending = false;
    if (_session->update_run()->boot_pending) {
        show_boot();  // the worker boots the unit next, in the same request
    } else {
        finish_update_run();
    }
}

void UpdateTabController::show_boot() {
    _form->tabWidget->setCurrentWidget(_form->tabDeviceOutput);
    _host->set_ui_state(UiState::BOOTING);
}

void UpdateTabController::update_run_booted() {
    if (!_session->update_run() || !_session->update_run()->boot_pending) return;
    _session->update_run()->boot_pending = false;
    if (!_session->update_run()->purge_pending) finish_update_run();
}

// ---- the record of each programming run ----

void UpdateTabController::begin_update_run(std::vector<engine::ShownImage> images,
                                           bool images_as_sent) {
    if (_session->update_run()) fail_update_run(QStringLiteral("superseded by a new update"));
    // The banner was about the last run; the bars are about to follow this one.
    clear_verdict();
    UpdateRun run;
    run.record.module_id = _form->lineEditDeviceId->text();
    run.record.registration_code = _form->lineEditRegCode->text();
    run.record.images = std::move(images);
    run.record.network_info_source = _netinfo_source;
    run.record.started = QDateTime::currentDateTime();
    run.images_as_sent = images_as_sent;
    run.clock.start();
    run.worker = _session->worker();
    // A Corvane's adapter names its module only once the update has read it.
    run.connections << connect(_session, &DeviceSession::update_module_id, this,
                               [this](const QString& id) {
                                   if (_session->update_run()) _session->update_run()->record.module_id = id;
                               });
    run.connections << connect(_session, &DeviceSession::update_reg_code, this,
                               [this](const QString& code) {
                                   if (_session->update_run())
                                       _session->update_run()->record.registration_code = code;
                               });
    if (_session->worker()) {
        run.connections << connect(_session->worker(), &SerialWorker::update_retry, this,
                                   [this](int count) {
                                       if (_session->update_run())
                                           _session->update_run()->record.retries += count;
                                   });
        run.connections << connect(
            _session->worker(), &SerialWorker::image_sent, this,
            [this](const QString& role, const QString& name, qint64 size, const QString& sha256) {
                if (_session->update_run())
                    _session->update_run()->sent.push_back(
                        engine::ShownImage{role, name, size, sha256});
            });
        run.connections << connect(_session, &DeviceSession::purge_copy_kept, this,
                                   [this](const QString& path, qint64, const QString& sha256) {
                                       if (_session->update_run())
                                           _session->update_run()->record.purges.push_back(
                                               history::LogPurge{path, sha256});
                                   });
        run.connections << connect(_session->worker(), &SerialWorker::log_processing_done, this,
                                   [this] { update_run_purge_done(); });
        run.connections << connect(_session->worker(), &SerialWorker::booted, this,
                                   [this] { update_run_booted(); });
        // An error ends the run through worker_error; an end without one is a stop or a loss.
        run.connections << connect(_session->worker(), &QThread::finished, this, [this] {
            if (!_session->update_run()) return;
            SerialWorker* worker = _session->update_run()->worker.data();
            const bool stopped = worker && worker->stop_requested();
            fail_update_run(
                stopped ? QStringLiteral("stopped by the user")
                        : QStringLiteral("the connection to the unit was lost"),
                stopped, stopped ? engine::FailureKind::CANCELLED : engine::FailureKind::UNPLUGGED);
        });
    }
    _session->update_run() = std::move(run);
}

// A run whose request the worker refused: nothing went to the unit, so nothing is recorded.
void UpdateTabController::abandon_update_run() {
    if (!_session->update_run()) return;
    for (const auto& connection : _session->update_run()->connections) disconnect(connection);
    _session->update_run().reset();
}

void UpdateTabController::finish_update_run() {
    if (!_session->update_run()) return;
    UpdateRun run = std::move(*_session->update_run());
    _session->update_run().reset();
    for (const auto& connection : run.connections) disconnect(connection);
    run.record.duration_ms = run.clock.elapsed();
    if (run.record.result.isEmpty()) run.record.result = QStringLiteral("programmed");
    // The banner names the files the user chose; the console and the history what went in.
    const engine::RunSummary chosen = run.record;
    if (run.images_as_sent) run.record.images = std::move(run.sent);
    // The unit's line starts on a line of its own, whatever the last step left on the console.
    _host->activity_log_line(run.record.console_text(), false);
    record_run(run.record, run.failure);
    discard_downloaded_netinfo();
    show_verdict(chosen);
}

void UpdateTabController::fail_update_run(const QString& error, bool stopped_by_user,
                                          std::optional<engine::FailureKind> kind,
                                          const QString& detail) {
    if (!_session->update_run()) return;
    UpdateRun& run = *_session->update_run();
    const bool ble =
        run.record.images.size() == 1 && run.record.images.front().kind == "BLE firmware";
    QString step = STEP_PROGRAMMING;
    if (run.programmed) step = run.purge_pending ? STEP_PURGE : STEP_BOOT;

    // The failure as the worker's Unit typed it at its step: the tab guesses neither kind nor
    // step. A stop or a lost worker keeps the step the Unit was in; only a run that ended
    // outside any step of the Unit is placed here (at its purge or boot, or its first image).
    std::optional<engine::Failure> typed = _session->error_failure();
    if (!typed && run.worker) typed = _session->take_failure(run.worker);
    engine::Failure failure;
    if (typed) {
        failure = *typed;
    } else if (run.programmed) {
        failure.step = run.purge_pending ? engine::Step::PURGE : engine::Step::BOOT;
    } else {
        const engine::ImageRole role =
            ble ? engine::ImageRole::BLE
                : (run.record.images.empty() ? engine::ImageRole::SYSTEM_IMAGE
                                             : role_named(run.record.images.front().kind));
        failure.step = engine::image_step(role);
        failure.role = role;
    }
    if (kind || !typed) {
        failure.kind = kind.value_or(engine::FailureKind::INTERNAL);
        failure.detail = (kind ? detail : error).toStdString();
    }
    run.failure = failure;
    run.record.failed_step = step;
    // A failure the Unit typed reads as it does on a station tile and in the record; the
    // library's own text stays in the worker's log.
    const QString reason = typed && !stopped_by_user
                               ? QString::fromStdString(engine::describe_failure(failure))
                               : error;
    run.record.error = reason;
    if (stopped_by_user) {
        run.record.result = run.programmed ? QString("programmed, %1 cancelled").arg(step)
                                           : QStringLiteral("cancelled");
    } else {
        run.record.result = run.programmed ? QString("programmed, %1 failed").arg(step)
                                           : QStringLiteral("failed: ") + reason;
    }

    // How far it got and what to do next, in the engine's words.
    engine::RunProgress progress;
    progress.programmed = run.programmed;
    progress.failed_step = step;
    progress.images = run.record.images;
    progress.images_total = run.images_total;
    progress.images_started = run.images_started;
    progress.image = run.image;
    progress.image_sent = run.image_sent;
    progress.image_size = run.image_size;
    const QString how_far = engine::how_far_text(progress);
    const QString next = engine::what_next_text(step, ble);

    const engine::RunSummary record = run.record;
    // The error's own line comes when it happens, before the record and the box.
    _host->activity_log_line(stopped_by_user
                                 ? QStringLiteral("Programming cancelled\n")
                                 : QStringLiteral("Error: ") + reason + QLatin1Char('\n'));
    finish_update_run();
    if (!stopped_by_user)
        _host->display_unit_error(engine::unit_failure_text(record, how_far, next));
}

// ---- the unit's verdict ----

void UpdateTabController::show_verdict(const engine::RunSummary& record) {
    QLabel* banner = _form->lblUpdateVerdict;
    const bool pass = record.passed();
    banner->setText(engine::verdict_text(record));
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
    _form->lblUpdateVerdict->setProperty("verdict", QVariant());
}

bool UpdateTabController::verdict_shown() const {
    return !_form->lblUpdateVerdict->isHidden();
}

void UpdateTabController::report_unit_failure(const engine::RunSummary& record,
                                              const QString& how_far, const QString& next) {
    _host->activity_log_line(QStringLiteral("Error: ") + record.error + QLatin1Char('\n'));
    show_verdict(record);
    _host->display_unit_error(engine::unit_failure_text(record, how_far, next));
}

void UpdateTabController::discard_downloaded_netinfo() {
    if (_downloaded_netinfo) QFile::remove(*_downloaded_netinfo);
    _downloaded_netinfo.reset();
}

}  // namespace tandrel::app
