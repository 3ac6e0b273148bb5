// The purge with its safety copy, kept under the unit folder (QtCore and the history's folder
// rule).
#include "engine/unit.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QString>
#include <QUuid>

#include "history/unit_folder.h"
#include "tools/devlog/hex.h"

namespace tandrel::engine {

namespace {

constexpr int PURGE_ATTEMPTS = 3;

PurgeCopy write_purge_copy(const std::vector<std::uint8_t>& log, const QString& path) {
    const QByteArray data(reinterpret_cast<const char*>(log.data()),
                          static_cast<qsizetype>(log.size()));
    QSaveFile file(path);
    if (!QDir().mkpath(QFileInfo(path).path()) || !file.open(QIODevice::WriteOnly) ||
        file.write(data) != data.size() || !file.flush() || !file.commit())
        throw StepFailed({Step::PURGE,
                          FailureKind::PURGE_COPY_FAILED,
                          path.toStdString() + ": " + file.errorString().toStdString(),
                          {}});
    return {path.toStdString(), sha256_hex(log)};
}

}  // namespace

PurgeCopy keep_purge_copy(const std::vector<std::uint8_t>& log, const std::string& module_id,
                          std::chrono::system_clock::time_point when,
                          const std::filesystem::path& units_root) {
    const QDateTime stamp = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count(),
        Qt::UTC);
    QString path =
        history::purge_copy_path(QString::fromStdString(module_id), stamp,
                                 history::units_root(QString::fromStdString(units_root.string())));
    // Two units with one module ID may purge in the same millisecond: the run's own tag keeps
    // their copies apart.
    const QString tag = QUuid::createUuid().toString(QUuid::Id128).left(8);
    if (path.endsWith(QLatin1String(".bin"))) path.chop(4);
    path += QLatin1Char('-') + tag + QLatin1String(".bin");
    return write_purge_copy(log, path);
}

void Unit::purge(const std::filesystem::path& copy_path) {
    begin(Step::PURGE);
    _purge_copy.reset();
    // The module logs nothing while in its bootloader, so this copy is exactly what the purge
    // erases.
    std::vector<std::uint8_t> log;
    try {
        log = devlog::hex_to_bytes(_client->read_log_dump());
    } catch (const devlog::HexError& e) {
        throw StepFailed({Step::PURGE, FailureKind::LOG_UNREADABLE, e.what(), {}});
    } catch (const device::LogTooLargeError& e) {
        throw StepFailed({Step::PURGE, FailureKind::LOG_UNREADABLE, e.what(), {}});
    }
    if (!log.empty() && !copy_path.empty())
        _purge_copy = write_purge_copy(log, QString::fromStdString(copy_path.string()));
    else if (!log.empty())
        _purge_copy = keep_purge_copy(log, _module_id, std::chrono::system_clock::now(),
                                      _settings.units_root);
    for (int attempt = 1; attempt <= PURGE_ATTEMPTS; ++attempt)
        if (_client->purge_log()) return;
    throw StepFailed({Step::PURGE, FailureKind::PURGE_REFUSED, "it answered \"Fail\"", {}});
}

}  // namespace tandrel::engine
