#pragma once
// Every unit's result as the per-unit record line, with the station's slot and host name.
#include <QString>

#include "station/events.h"
#include "station/job.h"

namespace tandrel::station {

class RecordWriter {
  public:
    // `folder`: where unit-<ID>.jsonl files go (the window's activity folder by default).
    RecordWriter(Job job, QString folder, QString host = QString());
    // Writes a RESULT event's record; other events are ignored. Returns the error text, or an
    // empty string when written.
    QString write(const Event& event) const;

  private:
    Job _job;
    QString _folder;
    QString _host;
};

// $XDG_STATE_HOME/tandrel (where the window keeps its activity log and unit records).
QString default_record_folder();

}  // namespace tandrel::station
