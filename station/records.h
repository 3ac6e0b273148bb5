#pragma once
// Every unit's result as a run in the unit history, with the station's slot and host name.
#include <QString>

#include "history/run.h"
#include "station/events.h"
#include "station/job.h"

namespace tandrel::station {

class RecordWriter {
  public:
    // `tool`: "tandrel-station" or "tandrel station tab". `history_file`: the local history file
    // (this user's by default); runs are queued there for the line's server when one is set.
    RecordWriter(Job job, QString tool, QString history_file = QString(), QString host = QString());
    // Records a RESULT event's run; other events are ignored. Returns the message for the user
    // when the history file could not take it (the run is then kept beside it for later), or an
    // empty string.
    QString write(const Event& event) const;

    // The run a RESULT event stands for.
    history::Run to_run(const Event& event) const;

  private:
    Job _job;
    QString _tool;
    QString _history_file;
    QString _host;
};

}  // namespace tandrel::station
