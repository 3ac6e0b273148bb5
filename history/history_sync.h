#pragma once
// Local first: every run goes into this computer's SQLite file in one transaction; runs waiting
// there are sent to the line's server when it answers. The run UUID makes a repeated send a no-op.
#include "history/database_address.h"
#include "history/history_store.h"
#include "history/run.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tandrel::history {

struct PushResult {
    int sent = 0;        // runs that reached the server in this call (new or already there)
    qint64 waiting = 0;  // runs still waiting afterwards
    int refused = 0;     // runs the server refused in this call, now set aside
};

// Sends every waiting run, `batch` per server transaction; each batch leaves the local queue only
// after the server committed it. A transaction the server gave up for another station's is tried
// again by itself; a batch the server refuses is sent run by run, and a run refused on its own
// is set aside with the server's reason (HistoryStore::refused_runs) while the rest go on.
// Throws HistoryUnreachable / HistoryError; the runs not sent stay.
// `stop`, when given and set (from any thread), ends the push after the batch in hand.
PushResult push_waiting(HistoryStore& local, HistoryStore& server, int batch = 200,
                        const std::atomic<bool>* stop = nullptr);

// "History server unreachable — N runs waiting"
QString unreachable_status(qint64 waiting);

// The file a run goes to when the local history file cannot take it (damaged, locked): beside it.
QString unsaved_runs_path(const QString& local_path);

// Where lines of the unsaved-runs file that cannot be read are kept: never deleted, for a person.
QString unreadable_runs_path(const QString& local_path);

// Brings the runs kept in the unsaved-runs file into `store` (the file at `local_path`) and
// removes that file; unreadable lines are kept aside. Returns a message for the user when there
// is something to say, else an empty text. Throws HistoryError when the store cannot take them.
QString take_in_unsaved_runs(HistoryStore& store, const QString& local_path, bool queue_for_push);

// Records the run in the local file (and the queue for the server when one is configured).
// When the file cannot take it the run goes to the unsaved-runs file instead and the message
// says so; runs found there are moved into the file at the next successful record. Returns an
// empty text on success, else the message for the user. Never throws.
QString record_locally(const QString& local_path, Run& run, bool queue_for_push);

// Records a run of a command-line tool: in the default file, queued for the server when one is
// set. Returns an empty text or the message for the user, as record_locally.
QString record_here(Run& run);

// Size and SHA-256 of the file (read in pieces); size -1 and no digest when it cannot be read.
// A command-line tool's run: this host, the user, the times and the outcome; images go in after.
Run tool_run(const QString& tool, const QString& job, const QDateTime& started,
             const std::string& error);

RunImage describe_file(const QString& role, const QString& path, const QString& source = "file");

// Sends waiting runs in the background: opens its own connections in the thread it lives in,
// tries again after a pause while the server is away, and says how things stand.
class HistoryPusher : public QObject {
    Q_OBJECT
  public:
    HistoryPusher(QString local_path, ServerAddress server, QObject* parent = nullptr);

  public Q_SLOTS:
    // Starts the retry timer and sends at once; call in the pusher's thread.
    void start();
    void push_now();
    void stop();

  public:
    // From any thread: ends a push under way soon (the server call in hand at once), so stop()
    // does not wait for it.
    void request_stop();

  Q_SIGNALS:
    // Empty text when everything is on the server.
    void status_changed(const QString& text, qint64 waiting);

  private:
    QString _local_path;
    ServerAddress _server;
    std::unique_ptr<HistoryStore> _local;
    std::unique_ptr<HistoryStore> _remote;
    QTimer* _timer = nullptr;
    std::atomic<bool> _stopping{false};
    std::mutex _remote_mutex;  // _remote is replaced under it, cut short under it
};

}  // namespace tandrel::history
