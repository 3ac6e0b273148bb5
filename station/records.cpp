/*
 * Converts RESULT events into history runs and stores them in the local history file. write drops
 * other kinds, has to_run combine the event with the job, and passes the run on. The job, tool,
 * file and host are set at construction and not changed by either method, so one writer can serve
 * many events. The job must therefore have its digests and its downloaded network information
 * before it is handed over.
 */
#include "station/records.h"

#include <QDateTime>
#include <QHostInfo>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "history/database_address.h"
#include "history/history_error.h"
#include "history/history_sync.h"

namespace tandrel::station {

RecordWriter::RecordWriter(Job job, QString tool, QString history_file, QString host)
    : _job(std::move(job)),
      _tool(std::move(tool)),
      _history_file(std::move(history_file)),
      _host(std::move(host)) {
    if (_host.isEmpty()) _host = QHostInfo::localHostName();
    if (_history_file.isEmpty()) _history_file = history::default_local_path();
}

history::Run RecordWriter::to_run(const Event& event) const {
    history::Run run;
    run.module_id = QString::fromStdString(event.module_id);
    run.registration_code = QString::fromStdString(event.registration_code);
    run.station = _host;
    run.slot = QString::fromStdString(event.slot);
    // LOGNAME counts only when USER is unset; a USER that is set but empty gives an empty login.
    run.operator_login = qEnvironmentVariable("USER", qEnvironmentVariable("LOGNAME"));
    run.tool = _tool;
    run.job = QString::fromStdString(_job.name);
    run.started = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(event.started.time_since_epoch())
            .count(),
        Qt::UTC);
    // Adding 0.5 before the cut rounds to the nearest millisecond: 2.0006 s gives 2001.1, stored
    // as 2001. The end is derived from the rounded value, so start, duration and end agree.
    run.duration_ms = qint64(event.duration_s * 1000 + 0.5);
    run.ended = run.started.addMSecs(run.duration_ms);
    run.retries = event.retries;
    switch (event.result) {
        case Result::PASS:
            run.result = "pass";
            break;
        case Result::CANCELLED:
            run.result = "cancelled";
            run.failed_step = QString::fromStdString(event.step);
            break;
        case Result::FAIL:
            run.result = "fail";
            run.failed_step = QString::fromStdString(event.step);
            run.error_text = QString::fromStdString(event.error);
            break;
    }
    // The images actually programmed, with the digests the job checked before the run.
    auto add = [&](const char* step, const char* role, const std::optional<JobImage>& image,
                   const QString& source) {
        if (!image) return;
        // An image is listed only when its step is in steps_done, so a run that ended before the
        // BLE step lists no BLE image even if the job names one.
        if (std::find(event.steps_done.begin(), event.steps_done.end(), step) ==
            event.steps_done.end())
            return;
        std::error_code ec;
        // The size is read now, not at programming time. If the file has gone since, -1 is stored
        // and the run is still recorded.
        const auto size = std::filesystem::file_size(image->path, ec);
        run.images.push_back({role, QString::fromStdString(image->path.string()),
                              ec ? -1 : qint64(size), QString::fromStdString(image->sha256),
                              source});
    };
    add(STEP_SYSTEM_IMAGE, "system image", _job.system_image, "file");
    add(STEP_USER_APP, "user application", _job.user_app, "file");
    // These arguments are evaluated even when the job has no network information. The keyword is
    // then nullptr, which fromLatin1 turns into a null string, and add returns before using it.
    add(STEP_NETWORK_INFO, "network information", _job.network_info,
        _job.network_info_source == NetworkInfoSource::FILE
            ? QStringLiteral("file")
            : !_job.network_info_origin.empty()
                ? QString::fromStdString(_job.network_info_origin)
                : QString::fromLatin1(network_info_keyword(_job.network_info_source)));
    add(STEP_BLE_IMAGE, "BLE firmware", _job.ble_image, "file");
    if (!event.purge_copy_path.empty())
        run.purges.push_back({QString::fromStdString(event.purge_copy_path),
                              QString::fromStdString(event.purge_copy_sha256)});
    return run;
}

QString RecordWriter::write(const Event& event) const {
    if (event.kind != EventKind::RESULT) return {};
    history::Run run = to_run(event);
    bool to_server = true;  // a wrong address is reported where the server is used; keep the run
    try {
        to_server = history::configured_server().has_value();
    } catch (const history::HistoryError&) {
    }
    return history::record_locally(_history_file, run, to_server);
}

}  // namespace tandrel::station
