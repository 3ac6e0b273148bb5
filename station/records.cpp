#include "station/records.h"

#include <QDir>
#include <QHostInfo>

#include "app/unit_record.h"

namespace tandrel::station {

QString default_record_folder() {
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base)) base = QDir::homePath() + "/.local/state";
    return base + QStringLiteral("/tandrel");
}

RecordWriter::RecordWriter(Job job, QString folder, QString host)
    : _job(std::move(job)), _folder(std::move(folder)), _host(std::move(host)) {
    if (_host.isEmpty()) _host = QHostInfo::localHostName();
}

QString RecordWriter::write(const Event& event) const {
    if (event.kind != EventKind::RESULT) return {};
    app::UnitRecord record;
    record.module_id = QString::fromStdString(event.module_id);
    record.registration_code = QString::fromStdString(event.registration_code);
    // The images actually programmed, with the digests the job checked before the run.
    auto add = [&](const char* step, const char* kind, const std::optional<JobImage>& image) {
        if (!image) return;
        if (std::find(event.steps_done.begin(), event.steps_done.end(), step) == event.steps_done.end())
            return;
        std::error_code ec;
        const auto size = std::filesystem::file_size(image->path, ec);
        record.images.push_back({kind, QString::fromStdString(image->path.string()),
                                 ec ? -1 : qint64(size), QString::fromStdString(image->sha256)});
    };
    add(STEP_SYSTEM_IMAGE, "system image", _job.system_image);
    add(STEP_USER_APP, "user application", _job.user_app);
    add(STEP_NETWORK_INFO, "network information", _job.network_info);
    add(STEP_BLE_IMAGE, "BLE firmware", _job.ble_image);
    if (_job.network_info && std::find(event.steps_done.begin(), event.steps_done.end(),
                                       STEP_NETWORK_INFO) != event.steps_done.end())
        record.network_info_source =
            _job.network_info_source == NetworkInfoSource::FILE ? QStringLiteral("file")
            : !_job.network_info_origin.empty()
                ? QString::fromStdString(_job.network_info_origin)
                : QString::fromLatin1(network_info_keyword(_job.network_info_source));
    record.started = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(event.started.time_since_epoch()).count());
    record.duration_ms = qint64(event.duration_s * 1000);
    record.retries = event.retries;
    switch (event.result) {
        case Result::PASS: record.result = "programmed"; break;
        case Result::CANCELLED: record.result = "cancelled"; break;
        case Result::FAIL:
            record.result = QString::fromStdString("failed: " + event.step + ": " + event.error);
            break;
    }
    record.slot = QString::fromStdString(event.slot);
    record.host = _host;
    try {
        app::append_unit_record(_folder, record);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

}  // namespace tandrel::station
