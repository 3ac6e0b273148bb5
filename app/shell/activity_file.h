#pragma once
// The activity console's audit trail: every piece of text the console receives is appended to a
// file of the day and flushed at once, so the trail survives a crash of the application.
#include <optional>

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

    // Appends to the file of today's date (local time). A session's first text, and the first
    // after a failure, begin on a line of their own in the file. After a failed write the rest of
    // that console line is left out and the next line tries again; the console itself is
    // unaffected.
    void append(const QString& text);
    QString path_for(const QDate& day) const;
    // The last attempt to write failed.
    bool failed() const { return _failed; }
    // A change from writing to failing or back that the user has not been told of yet: the text
    // to tell them (no line end). Given once.
    std::optional<QString> take_change();

  private:
    bool open_today();
    void fail();

    QString _folder;
    QFile _file;
    QDate _day;
    bool _failed = false;
    // The text so far ended a line: a retry after a failure starts there.
    bool _at_line_start = true;
    std::optional<QString> _change;
    tandrel::logging::Logger _logger;
};

}  // namespace tandrel::app
