/*
 * Writes console text to a file per day and keeps track of whether writing works. append() opens
 * the file when it is closed or the date has changed, writes and flushes; a failure goes through
 * fail(), which closes the file so that a later line opens it afresh. Each switch between working
 * and failing leaves one message in _change, which take_change() hands over once.
 */
#include "app/shell/activity_file.h"

#include <utility>

#include <QDir>

#include "history/unit_folder.h"

namespace tandrel::app {

ActivityFile::ActivityFile(QString folder)
    : _folder(std::move(folder)), _logger(tandrel::logging::get("MainWindow")) {}

QString ActivityFile::default_folder() {
    // Earlier versions kept unit records beside the activity log: one rule finds both.
    return history::old_unit_records_folder();
}

QString ActivityFile::path_for(const QDate& day) const {
    return _folder + QStringLiteral("/activity-") + day.toString(Qt::ISODate) +
           QStringLiteral(".log");
}

std::optional<QString> ActivityFile::take_change() {
    return std::exchange(_change, std::nullopt);
}

bool ActivityFile::open_today() {
    const QDate today = QDate::currentDate();
    // QFile refuses a new name while it is open, so yesterday's file is closed first.
    _file.close();
    // The result is not tested: without the folder, the open below fails and reports the reason.
    QDir().mkpath(_folder);
    _file.setFileName(path_for(today));
    _day = today;
    // A session that ended mid-line (or a write cut short) left the file without a line end:
    // what comes now starts a line of its own.
    bool ends_line = true;
    {
        QFile existing(_file.fileName());
        const qint64 size = existing.size();
        char last = '\n';
        if (size > 0 && existing.open(QIODevice::ReadOnly) && existing.seek(size - 1) &&
            existing.getChar(&last)) {
            ends_line = last == '\n';
        }
    }
    // Append keeps what earlier sessions wrote that day.
    if (!_file.open(QIODevice::WriteOnly | QIODevice::Append)) return false;
    if (!ends_line && (_file.write("\n", 1) != 1 || !_file.flush())) return false;
    return true;
}

void ActivityFile::fail() {
    // Read before close(), which clears the error text.
    const QString reason = _file.errorString();
    _file.close();
    // Repeated failures stay silent: only the first one logs and sets _change.
    if (_failed) return;
    _failed = true;
    _logger->warn("activity file {} cannot be written: {}", _file.fileName().toStdString(),
                  reason.toStdString());
    _change = QStringLiteral(
                  "The activity file %1 cannot be written: %2. This console keeps everything; "
                  "free disk space or fix the folder's permissions, or use Export to keep it. "
                  "Writing is tried again with the next line.")
                  .arg(_file.fileName(), reason);
}

void ActivityFile::append(const QString& text) {
    if (text.isEmpty()) return;
    const bool line_start = _at_line_start;
    // Updated before the early returns, so line ends are followed even through text that is
    // skipped. If "ab" fails, "cd\n" is left out but sets this to true, and the next text is
    // tried.
    _at_line_start = text.endsWith(QLatin1Char('\n'));
    // After a failure, only a whole line is worth trying again.
    if (_failed && !line_start) return;
    if (!_file.isOpen() || QDate::currentDate() != _day) {
        if (!open_today()) {
            fail();
            return;
        }
    }
    const QByteArray bytes = text.toUtf8();
    // The flush is tested as well, because write() may only fill QFile's buffer and a full disk
    // shows up later.
    if (_file.write(bytes) != bytes.size() || !_file.flush()) {
        fail();
        return;
    }
    if (_failed) {
        _failed = false;
        _change = QStringLiteral(
                      "The activity file %1 is written again; the lines before this one since "
                      "the failure are only in this console.")
                      .arg(_file.fileName());
    }
}

}  // namespace tandrel::app
