#pragma once
// The history database: one SQLite file on a bench, or the PostgreSQL server a line shares. Opening
// brings the schema up to date; a schema newer than this program is refused and left alone.
#include "history/database_address.h"
#include "history/run.h"
#include "history/server_watch.h"

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace tandrel::history {

// Version of the schema this program writes; migrations 1..SCHEMA_VERSION run at open.
inline constexpr int SCHEMA_VERSION = 3;
// The first schema whose runs carry a lot and a firmware check. A file one version older is still
// read as it is (its runs have neither); writing brings it up to date.
inline constexpr int LOTS_SCHEMA_VERSION = 3;

struct StoreCounts {
    int schema_version = 0;
    qint64 units = 0;
    qint64 runs = 0;
    qint64 images = 0;
    qint64 purges = 0;
    qint64 waiting = 0;  // runs recorded here and not yet on the server
};

// A run the server refused on its own (not for being away): out of the queue, kept here.
struct RefusedRun {
    QString run_uuid;
    QString module_id;
    QDateTime started;
    QString reason;  // the server's answer
    QDateTime refused_at;
};

class HistoryStore {
  public:
    enum class Kind { Local, Server };

    // Opens (creating folder 0700 and file 0600 when missing) the SQLite file, in WAL mode.
    // Throws HistoryError with the file's name and what to do.
    static std::unique_ptr<HistoryStore> open_local(const QString& path);
    // The same, waiting at most `busy_timeout_ms` for another writer at each step.
    static std::unique_ptr<HistoryStore> open_local(const QString& path, int busy_timeout_ms);
    // Connects to the server; an empty password leaves it to libpq (~/.pgpass, PGPASSWORD).
    // Throws HistoryUnreachable when the server cannot be reached, HistoryError otherwise.
    static std::unique_ptr<HistoryStore> open_server(const ServerAddress& address,
                                                     const QString& password = {});
    // Opens an existing file for reading only: takes no write lock (another program may be
    // writing), creates nothing, changes nothing, and works in a folder this user cannot write.
    // Throws HistoryError when there is no such file or it is not a history file.
    static std::unique_ptr<HistoryStore> open_local_for_reading(const QString& path);
    // Opens up to `to_version` only: for testing migrations from every earlier schema.
    static std::unique_ptr<HistoryStore> open_local_at_version(const QString& path, int to_version);

    // How long a local store waits for another writer before giving up (10 s by default).
    static void set_busy_timeout(int milliseconds);
    static int busy_timeout();
    // How long one call to the server may take before it counts as unreachable (30 s by default).
    static void set_server_deadline(int milliseconds);

    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    Kind kind() const { return _kind; }
    // Ends the server call in hand at once, from any thread (closing a window); the store is
    // unusable afterwards. Nothing for a local file, whose waits are bounded by the busy timeout.
    void cut_short();
    QString location() const { return _location; }
    int schema_version() const;

    // Writes the run, its unit, images and purges in one transaction; a run whose UUID is already
    // there is left as it is. Gives the run a UUID when it has none and returns it. On a local
    // store the run also waits for the server when `queue_for_push`. Throws HistoryError.
    QString record_run(Run run, bool queue_for_push = true);
    // The same, many runs in one transaction (import, push): returns how many were new. Runs
    // without a UUID get a new one each.
    int record_runs(const std::vector<Run>& runs, bool queue_for_push);

    // Newest first, at most `limit`, after `after` when given.
    std::vector<RunSummary> list_runs(const RunFilter& filter, int limit,
                                      const PageCursor& after = {});
    // The run whose UUID is `uuid` or starts with it (unique prefix); nullopt when none. Throws
    // HistoryError when the prefix matches several runs.
    std::optional<Run> find_run(const QString& uuid);
    // Yield, throughput and failures of the runs `filter` selects, aggregated in the database.
    Report report(const ReportFilter& filter);

    StoreCounts counts();
    // What SQLite's own integrity check finds wrong with the file (empty: nothing). Local only.
    QStringList integrity_problems();
    // UUIDs of runs waiting for the server, oldest first.
    std::vector<QString> waiting_runs(int limit);
    qint64 waiting_count();
    void mark_pushed(const std::vector<QString>& uuids);
    // Takes the run out of the queue for the server and keeps it with the server's reason, so the
    // runs behind it go on. Local store only.
    void set_aside(const QString& uuid, const QString& reason);
    std::vector<RefusedRun> refused_runs();
    // Queues every run of this file for the server that is not queued or set aside already (runs
    // recorded before a server was set); the server ignores the ones it has. Returns how many.
    int queue_all();
    // Puts every set-aside run back in the queue (after the cause was dealt with); returns how many.
    int requeue_refused();

    QSqlDatabase database() const;

  private:
    HistoryStore(Kind kind, QString location, QString connection);
    static std::unique_ptr<HistoryStore> open_local_with(const QString& path, int to_version,
                                                         int busy_timeout_ms);
    void migrate(int to_version);
    // Throws when the SQLite file holds tables and none of them is ours.
    void check_ours() const;
    bool has_table(const QString& table) const;
    [[noreturn]] void fail(const QString& what, const QString& error) const;
    // Covers one call to the server with its deadline; nothing for a local file.
    ServerWatch::Scope watch_call() const;
    [[noreturn]] void fail_unanswered() const;
    // The run's lot in a query: '' on a file read before its schema had lots.
    // A column of the newest schema, or '' in a file one version older that is read as it is.
    QString newest_column(const QString& table, const QString& column) const;
    QString lot_column(const QString& table) const;

    struct Statements;
    // The writes prepared once per connection: parsing them for every run cost more than the
    // writes themselves.
    Statements& statements();

    Kind _kind;
    QString _location;
    QString _connection;
    std::unique_ptr<Statements> _statements;
    std::unique_ptr<ServerWatch> _watch;
    bool _has_lots = true;
};

// The error for a connection the server did not make, from libpq's text: HistoryUnreachable
// only when the server could not be reached; a refusal (TLS, sign-in, access, no such database)
// says what to fix instead.
[[noreturn]] void throw_connect_error(const QString& where, const QString& libpq_text);

// A cursor that continues after the last summary of a page.
PageCursor cursor_after(const RunSummary& last);

}  // namespace tandrel::history
