#pragma once
// The one record builder: a run in the unit history made from a run's RESULT event alone, so the
// record says what the events said the unit got (the images with the digests of the bytes sent,
// retries, failed step, error, purge copy, the real start and end). Every front end records
// through here.
#include <QString>

#include "engine/events.h"
#include "history/run.h"

namespace tandrel::engine {

// Who ran the run: the same for every run of one host.
struct RecordContext {
    QString tool;            // "tandrel", "tandrel-station", "tandrel station tab", "updater", ...
    QString job;             // the job's name; empty for a bench run
    QString station;         // this computer's host name; empty: looked up
    QString operator_login;  // empty: $USER, else $LOGNAME
    QString module_type;     // the catalogue's display name, when the host knows it
    QString lot;             // the job's lot; empty when it names none
};

// The run a RESULT event stands for. Other events give an empty run.
history::Run build_run(const Event& result, const RecordContext& context);

// Where a record went.
struct RecordOutcome {
    QString run_uuid;
    bool recorded = true;  // false: it waits in the outbox beside the history file
    QString message;       // for the user when not recorded
};

// Writes runs to the local history (queued for the line's server when one is set); a run the
// history cannot take goes to the outbox beside it. Safe to call from any one thread at a time
// per writer; it holds no lock of its caller.
class RecordWriter {
  public:
    // `history_file`: this user's history when empty.
    explicit RecordWriter(RecordContext context, QString history_file = QString());
    RecordOutcome write(const Event& result) const;
    const RecordContext& context() const { return _context; }

  private:
    RecordContext _context;
    QString _history_file;
};

}  // namespace tandrel::engine
