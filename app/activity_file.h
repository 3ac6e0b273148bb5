#pragma once
// The activity console's audit trail: every piece of text the console receives is appended to a
// file of the day and flushed at once, so the trail survives a crash of the application.
#include <QDate>
#include <QFile>
#include <QString>

#include "common/logging.h"

namespace tandrel::app {

class ActivityFile {
  public:
    // Files go to <folder>/activity-YYYY-MM-DD.log.
    explicit ActivityFile(QString folder);
    // $XDG_STATE_HOME/tandrel, else ~/.local/state/tandrel.
    static QString default_folder();

    // Appends to the file of today's date (local time). A failure is reported once as a warning
    // and the trail stops; the console itself is unaffected.
    void append(const QString& text);
    QString path_for(const QDate& day) const;
    bool failed() const { return _failed; }

  private:
    QString _folder;
    QFile _file;
    QDate _day;
    bool _failed = false;
    tandrel::logging::Logger _logger;
};

}  // namespace tandrel::app
