/*
 * Appends text to a log file per day, opening it on the first write and moving to a new one when
 * the date changes. append() keeps the open file, its date and a failure flag between calls. Once
 * the flag is set, later calls return at once, so only one warning is logged.
 */
#include "app/activity_file.h"

#include <QDir>

namespace tandrel::app {

ActivityFile::ActivityFile(QString folder)
    : _folder(std::move(folder)), _logger(tandrel::logging::get("MainWindow")) {}

QString ActivityFile::default_folder() {
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    // The base directory spec says relative values are invalid and must be ignored.
    if (base.isEmpty() || QDir::isRelativePath(base)) {
        base = QDir::homePath() + QStringLiteral("/.local/state");
    }
    return base + QStringLiteral("/tandrel");
}

QString ActivityFile::path_for(const QDate& day) const {
    return _folder + QStringLiteral("/activity-") + day.toString(Qt::ISODate) +
           QStringLiteral(".log");
}

void ActivityFile::append(const QString& text) {
    if (_failed || text.isEmpty()) return;
    const QDate today = QDate::currentDate();
    // After a write late on 2024-05-01, the first write past midnight finds _day behind and moves
    // on to activity-2024-05-02.log.
    if (!_file.isOpen() || today != _day) {
        _file.close();
        QDir().mkpath(_folder);
        _file.setFileName(path_for(today));
        _day = today;
        if (!_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
            _failed = true;
            _logger->warn("activity file {} cannot be written: {}", _file.fileName().toStdString(),
                          _file.errorString().toStdString());
            return;
        }
    }
    const QByteArray bytes = text.toUtf8();
    // write() may only fill the buffer of QFile, so a full disk can first show in flush(); both
    // results count.
    if (_file.write(bytes) != bytes.size() || !_file.flush()) {
        _failed = true;
        _logger->warn("activity file {} cannot be written: {}", _file.fileName().toStdString(),
                      _file.errorString().toStdString());
        _file.close();
    }
}

}  // namespace tandrel::app
