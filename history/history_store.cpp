/*
 * Keeps records of station runs in a SQL database, either a SQLite file on this computer or a
 * PostgreSQL server, with the same migrations for both. Opening registers a Qt connection under
 * its own name, checks or migrates the schema and returns a store that removes the connection when
 * destroyed. Runs are written in batches, one transaction each: units first, then the new runs
 * with their images and purges, and on the local file an outbox entry. Later calls take runs out
 * of the outbox once sent or refused. The exception type tells a caller whether to wait, try again
 * or skip a run.
 */
#include "history/history_store.h"

#include "history/history_error.h"
#include "history/run_text.h"

#include <QAtomicInt>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QUuid>
#include <QVariant>

#include <map>

#include <sys/stat.h>

namespace tandrel::history {

namespace {

// How long a writer waits for another writer's transaction on the same SQLite file.
constexpr int SQLITE_BUSY_TIMEOUT_MS = 10000;
// Read when a local file is opened, so a change reaches the connections opened after it and not
// those already open.
QAtomicInt busy_timeout_ms = SQLITE_BUSY_TIMEOUT_MS;
// Seconds before a server that does not answer counts as unreachable.
constexpr int SERVER_CONNECT_TIMEOUT_S = 5;
// How long one call to the server may take; also the server's own statement timeout.
constexpr int SERVER_DEADLINE_MS = 30000;
// Read again at each watched call, but handed to the server as its statement timeout just once, at
// connect. A later change therefore moves the limit on this side alone for a connection already
// open.
QAtomicInt server_deadline_ms = SERVER_DEADLINE_MS;
// Any constant both sides agree on: serialises migrations of stations opening at once.
constexpr qint64 MIGRATION_LOCK_KEY = 0x54616e6472656cLL;

// Qt keeps connections in one table per process, keyed by name; the number keeps two stores from
// taking each other's. Atomic, because stores may be opened on several threads.
QAtomicInt connection_counter;

// Qt binds a null QString as SQL NULL; every text column here is NOT NULL.
QString text(const QString& value) { return value.isNull() ? QString("") : value; }

// One step of the schema. Its statements and the row that notes its version go into the same
// transaction, so a step is either wholly there or not at all.
struct Migration {
    // Compared with the highest version noted in schema_info, and must rise along the list because
    // migrate() walks it from front to back.
    int version;
    std::vector<const char*> statements;
};

// Numbered steps, each run once in order; never edit a published one, add the next.
const std::vector<Migration>& migrations() {
    // Built on the first call and shared afterwards; the language makes that first construction
    // thread-safe.
    static const std::vector<Migration> steps = {
        {1,
         {"CREATE TABLE units (module_id TEXT PRIMARY KEY, registration_code TEXT NOT NULL "
          "DEFAULT '', module_type TEXT NOT NULL DEFAULT '')",
          "CREATE INDEX units_registration ON units (registration_code)",
          "CREATE TABLE runs (run_uuid TEXT PRIMARY KEY, module_id TEXT NOT NULL REFERENCES "
          "units (module_id), station TEXT NOT NULL, slot TEXT NOT NULL, operator_login TEXT "
          "NOT NULL, tool TEXT NOT NULL, job TEXT NOT NULL, started TEXT NOT NULL, ended TEXT NOT "
          "NULL, result TEXT NOT NULL, failed_step TEXT NOT NULL, error_text TEXT NOT NULL, "
          "retries INTEGER NOT NULL, duration_ms BIGINT NOT NULL)",
          "CREATE INDEX runs_started ON runs (started, run_uuid)",
          "CREATE INDEX runs_unit ON runs (module_id, started, run_uuid)",
          "CREATE TABLE run_images (run_uuid TEXT NOT NULL REFERENCES runs (run_uuid), position "
          "INTEGER NOT NULL, role TEXT NOT NULL, file_name TEXT NOT NULL, size BIGINT NOT NULL, "
          "sha256 TEXT NOT NULL, source TEXT NOT NULL, PRIMARY KEY (run_uuid, position))",
          "CREATE TABLE log_purges (run_uuid TEXT NOT NULL REFERENCES runs (run_uuid), position "
          "INTEGER NOT NULL, copy_path TEXT NOT NULL, copy_sha256 TEXT NOT NULL, PRIMARY KEY "
          "(run_uuid, position))"}},
        {2,
         {"CREATE TABLE outbox (run_uuid TEXT PRIMARY KEY REFERENCES runs (run_uuid))",
          "CREATE INDEX runs_station ON runs (station, started, run_uuid)"}},
        {3,
         {"ALTER TABLE runs ADD COLUMN check_line TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE runs ADD COLUMN app_version TEXT NOT NULL DEFAULT ''",
          "ALTER TABLE runs ADD COLUMN lot TEXT NOT NULL DEFAULT ''",
          "CREATE INDEX runs_lot ON runs (lot, started, run_uuid)",
          // What the report groups by, so its scans read these alone and not every run.
          "CREATE INDEX runs_outcome ON runs (module_id, started, result)",
          "CREATE INDEX runs_place ON runs (station, slot, result)"}},
    };
    // The same statements run on SQLite and on PostgreSQL, so a new step has to be valid SQL in
    // both.
    return steps;
}

// The file and its companions this user cannot write: a -wal or -shm left by another user (a
// run as root) blocks every write, and the message has to name it.
QString readonly_hint(const QString& path) {
    // Stays empty when this user can write whatever is there; the callers then fall back to other
    // advice.
    QStringList blocked;
    for (const QString& name : {path, path + "-wal", path + "-shm"}) {
        const QFileInfo info(name);
        // A missing file also counts as not writable for QFileInfo, so without the exists() test
        // an absent -wal would be named as the culprit.
        if (info.exists() && !info.isWritable()) blocked << name;
    }
    if (blocked.isEmpty()) return {};
    return QString("This user cannot write %1 (left by another user or program?). When no "
                   "Tandrel program is running, give them to this user or remove the -wal and "
                   "-shm files")
        .arg(blocked.join(", "));
}

// Turns an SQLite error into one sentence of advice, without a full stop because the callers'
// messages add it. Both the result code and the text are looked at, and the first match wins.
QString sqlite_advice(const QSqlError& error, const QString& path = {}) {
    const QString code = error.nativeErrorCode();
    // Code 8 is looked at twice. Here it gives the precise answer, naming the files this user
    // cannot write; when there are none, it falls through to the general advice on the folder
    // further down.
    if (code == "8" || error.text().contains("readonly"))
        if (const QString hint = readonly_hint(path); !hint.isEmpty()) return hint;
    if (code == "5" || code == "6" || error.text().contains("locked"))
        return "Another program holds it locked; close it (or wait) and the run is written then";
    if (code == "11" || code == "26" || error.text().contains("not a database") ||
        error.text().contains("malformed"))
        return "The file is damaged; move it aside and Tandrel starts a new one";
    if (code == "8" || code == "14" || code == "13")
        return "Check the folder's permissions and free space";
    return "Check the file and its folder";
}

}  // namespace

// The width is fixed and the zone is always UTC, so comparing two of these texts compares the
// times; the filters, the page cursor and the report's min and max all rely on it. A start at
// 10:00 in a zone two hours ahead ends in "T08:00:00.000Z". An invalid time becomes empty text,
// not NULL, as the columns are NOT NULL.
QString time_text(const QDateTime& time) {
    if (!time.isValid()) return QString("");
    return time.toUTC().toString("yyyy-MM-ddTHH:mm:ss.zzzZ");
}

// The way back from time_text(). Empty text parses to an invalid time, so a time that was not set
// when written is not set when read.
QDateTime time_from_text(const QString& value) {
    QDateTime time = QDateTime::fromString(value, Qt::ISODateWithMs);
    return time.isValid() ? time.toUTC() : time;
}

// Marks the place after the last row of a page. The time goes in as the column's own text, because
// list_runs() compares it with r.started as text; the UUID separates runs that started in the same
// millisecond.
PageCursor cursor_after(const RunSummary& last) {
    return PageCursor{time_text(last.started), last.run_uuid};
}

// The write statements, prepared once per store and used again for each row of each batch. They
// belong to the connection and must be gone before it is removed.
struct HistoryStore::Statements {
    explicit Statements(const QSqlDatabase& db)
        : unit(db), run(db), image(db), purge(db), outbox(db) {}
    // A query object for each statement, since preparing another statement on the same object
    // would drop the first.
    QSqlQuery unit, run, image, purge, outbox;
    bool outbox_ready = false;  // prepared at first use: an old schema may have no outbox
};

// Only notes the names. The open functions add the Qt connection under this name afterwards, and
// the destructor copes with one that was never added.
HistoryStore::HistoryStore(Kind kind, QString location, QString connection)
    : _kind(kind), _location(std::move(location)), _connection(std::move(connection)) {}

void HistoryStore::set_busy_timeout(int milliseconds) { busy_timeout_ms.storeRelaxed(milliseconds); }

// Takes effect with the next watched call, also on stores already open; the server's own statement
// timeout stays as it was at connect.
void HistoryStore::set_server_deadline(int milliseconds) {
    server_deadline_ms.storeRelaxed(milliseconds);
}

// Ends the call in progress by way of the watch. A local store has no watch, so nothing happens
// there.
void HistoryStore::cut_short() {
    if (_watch) _watch->cut();
}

// The caller keeps the returned scope in a local variable for as long as it talks to the database.
// Scopes can nest: migrate() and counts() hold one while schema_version() takes its own. For a
// local store the watch pointer is null.
ServerWatch::Scope HistoryStore::watch_call() const {
    return ServerWatch::Scope(_watch.get(),
                              std::chrono::milliseconds(server_deadline_ms.loadRelaxed()));
}

// Always throws, and as HistoryUnreachable, so the caller knows the runs can wait. Dividing by
// 1000.0 keeps fractions: 30000 ms reads "30 s" and 1500 ms reads "1.5 s".
void HistoryStore::fail_unanswered() const {
    throw HistoryUnreachable(
        QString("History server %1 unreachable (no answer within %2 s). Runs stay on this "
                "computer and are sent when it answers.")
            .arg(_location)
            .arg(server_deadline_ms.loadRelaxed() / 1000.0));
}

// The order matters here: first what uses the connection, then the connection itself, then its
// name.
HistoryStore::~HistoryStore() {
    _watch.reset();       // before the socket it watches closes
    _statements.reset();  // before the connection they belong to goes
    {
        // The inner block ends this handle before removeDatabase(), since Qt complains of a
        // connection still in use while a handle to it lives. The false keeps the lookup from
        // opening a closed connection.
        QSqlDatabase db = QSqlDatabase::database(_connection, false);
        if (db.isOpen()) db.close();
    }
    // Does nothing for a name that was never added, which is the case when opening failed early.
    QSqlDatabase::removeDatabase(_connection);
}

// Looked up by name each time instead of kept as a member, so no handle outlives a call and blocks
// the removal. Qt allows a connection to be used only in the thread that made it.
QSqlDatabase HistoryStore::database() const { return QSqlDatabase::database(_connection, false); }

// Never returns; the callers go on as if the query had worked, so each path has to throw. A
// rollback, where one is needed, is the caller's job before calling this.
void HistoryStore::fail(const QString& what, const QString& error) const {
    // Asked first: once the watch has cut the call, the driver's error merely describes the broken
    // connection, while the real reason is the missing answer.
    if (_watch && _watch->fired()) fail_unanswered();
    if (_kind == Kind::Local) {
        const QString hint = error.contains("readonly") ? readonly_hint(_location) : QString();
        throw HistoryError(QString("History file %1: %2 (%3).%4")
                               .arg(_location, what, error, hint.isEmpty() ? hint : " " + hint + "."));
    }
    throw HistoryError(QString("History server %1: %2 (%3).").arg(_location, what, error));
}

namespace {

// Gives the messages something to put in their brackets when the driver has no text.
QString describe(const QSqlError& error) {
    QString text = error.text().trimmed();
    return text.isEmpty() ? QString("no further detail") : text;
}

}  // namespace

// Opens for writing at the newest schema this program knows, with the process-wide waiting time.
std::unique_ptr<HistoryStore> HistoryStore::open_local(const QString& path) {
    return open_local_at_version(path, SCHEMA_VERSION);
}

// The parameter hides the file-level value of the same name, so the waiting time given here holds
// for this store alone.
std::unique_ptr<HistoryStore> HistoryStore::open_local(const QString& path, int busy_timeout_ms) {
    return open_local_with(path, SCHEMA_VERSION, busy_timeout_ms);
}

int HistoryStore::busy_timeout() { return busy_timeout_ms.loadRelaxed(); }

// Applies the migrations up to to_version and no further. A file already past it is not taken
// back, as there are no steps down.
std::unique_ptr<HistoryStore> HistoryStore::open_local_at_version(const QString& path,
                                                                  int to_version) {
    return open_local_with(path, to_version, busy_timeout_ms.loadRelaxed());
}

std::unique_ptr<HistoryStore> HistoryStore::open_local_with(const QString& path, int to_version,
                                                            int busy_timeout) {
    const QFileInfo info(path);
    // Succeeds when the folder is already there, so false means that it could not be made.
    if (!QDir().mkpath(info.absolutePath()))
        throw HistoryError(QString("Cannot create the folder %1 for the history file. Check its "
                                   "parent's permissions.")
                               .arg(info.absolutePath()));
    // A file that exists keeps the mode it has.
    if (!info.exists()) {
        // Owner-only from the first byte: SQLite gives its WAL and shared-memory files the
        // database file's mode.
        const mode_t old_mask = ::umask(077);
        // Creates an empty file, which SQLite takes for a new database. It closes at the end of
        // this block, before SQLite opens the path: closing any descriptor of a file drops the
        // POSIX locks the process holds on it.
        QFile file(path);
        const bool created = file.open(QIODevice::WriteOnly);
        ::umask(old_mask);
        // The mask belongs to the whole process, so it is put back before the result is judged; a
        // throw ahead of that would leave each later file of the program owner-only.
        if (!created)
            throw HistoryError(QString("Cannot create the history file %1: %2. Check the "
                                       "folder's permissions.")
                                   .arg(path, file.errorString()));
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }

    const QString name = QString("tandrel-history-%1").arg(connection_counter.fetchAndAddRelaxed(1));
    // Made before the connection is added, so that a throw further down runs the destructor, which
    // closes the connection and frees its name.
    std::unique_ptr<HistoryStore> store(new HistoryStore(Kind::Local, path, name));
    {
        // The handle and the query live in a block of their own and are gone before the store can
        // be destroyed, also when an exception unwinds.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", name);
        db.setDatabaseName(path);
        db.setConnectOptions(QString("QSQLITE_BUSY_TIMEOUT=%1").arg(busy_timeout));
        // SQLite hardly touches the file when opening it, so a damaged file usually gets past this
        // and shows at the first query, in check_ours().
        if (!db.open())
            throw HistoryError(QString("Cannot open the history file %1 (%2). %3.")
                                   .arg(path, describe(db.lastError()),
                                        sqlite_advice(db.lastError(), path)));
        store->check_ours();  // before WAL mode rewrites the header of someone else's file
        // The journal mode is stored in the file; the other three settings hold for this
        // connection only and have to be set at each open.
        QSqlQuery query(db);
        // WAL lets the window read while a station slot writes; NORMAL syncs at checkpoints, which
        // keeps every committed run across a crash of the program. Each run lands on random pages
        // of the UUID indexes, so the default checkpoint every 1000 pages came every few dozen
        // runs, each with its sync; every 8192 pages (32 MB of log) more than doubles the rate.
        for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
                                   "PRAGMA foreign_keys=ON", "PRAGMA wal_autocheckpoint=8192"})
            if (!query.exec(pragma))
                throw HistoryError(QString("Cannot open the history file %1 (%2). %3.")
                                       .arg(path, describe(query.lastError()),
                                            sqlite_advice(query.lastError(), path)));
    }
    store->migrate(to_version);
    // From here on lot_column() and newest_column() know whether to name the real columns or to
    // put empty text in their place.
    store->_has_lots = to_version >= LOTS_SCHEMA_VERSION;
    // Version 2 brings the outbox, and the functions that use push_refused move runs between the
    // two tables; below that version there is nothing to move.
    if (to_version >= 2 && !store->has_table("push_refused")) {
        // This computer's own bookkeeping, never sent: no schema version of its own, so a file
        // written here still opens in a program that does not know it.
        QSqlQuery query(store->database());
        // IF NOT EXISTS covers another program that makes the table between the check above and
        // this statement.
        if (!query.exec("CREATE TABLE IF NOT EXISTS push_refused (run_uuid TEXT PRIMARY KEY "
                        "REFERENCES runs (run_uuid), reason TEXT NOT NULL, refused_at TEXT NOT "
                        "NULL)"))
            throw HistoryError(QString("Cannot prepare the history file %1 (%2). %3.")
                                   .arg(path, describe(query.lastError()),
                                        sqlite_advice(query.lastError(), path)));
    }
    return store;
}

// Opens a file without creating, migrating or changing it, first in the normal read-only way and
// then as an immutable file. As it cannot migrate, it accepts the schema versions it can read and
// refuses the rest with advice.
std::unique_ptr<HistoryStore> HistoryStore::open_local_for_reading(const QString& path) {
    const QFileInfo info(path);
    if (!info.exists())
        throw HistoryError(QString("There is no history file %1. Check the name; a history file "
                                   "is made by the first run recorded.")
                               .arg(path));
    const QString name = QString("tandrel-history-%1").arg(connection_counter.fetchAndAddRelaxed(1));
    std::unique_ptr<HistoryStore> store(new HistoryStore(Kind::Local, path, name));
    // Tries one way of opening and tells whether the file can really be read. The second try uses
    // the same name, which makes Qt replace the first connection, so the store still has just one
    // to remove.
    auto open = [&](const QString& database, const QString& options) {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", name);
        db.setDatabaseName(database);
        db.setConnectOptions(options);
        if (!db.open()) return false;
        // A file in WAL mode cannot be read where its shared-memory file cannot be made: this
        // probe fails then.
        QSqlQuery probe(db);
        // Reading the schema table makes SQLite go to the file, which opening alone does not.
        if (probe.exec("SELECT count(*) FROM sqlite_master")) return true;
        db.close();
        return false;
    };
    const QString busy = QString("QSQLITE_BUSY_TIMEOUT=%1").arg(busy_timeout_ms.loadRelaxed());
    if (!open(path, "QSQLITE_OPEN_READONLY;" + busy)) {
        // A folder this user may not write: nobody writes the file now, read it as it is.
        const QString uri = QUrl::fromLocalFile(info.absoluteFilePath()).toString() + "?immutable=1";
        // The URI option is needed for "?immutable=1" to count as a setting and not as part of a
        // file name. It tells SQLite that nothing changes the file, so it takes no locks and needs
        // no shared-memory file.
        if (!open(uri, "QSQLITE_OPEN_READONLY;QSQLITE_OPEN_URI;" + busy)) {
            const QSqlError error = store->database().lastError();
            throw HistoryError(QString("Cannot read the history file %1 (%2). %3.")
                                   .arg(path, describe(error), sqlite_advice(error, path)));
        }
    }
    store->check_ours();
    // Not writable, so the version decides: newer than known is refused, as its tables may mean
    // something else, and too old is refused, as it cannot be migrated here.
    const int version = store->schema_version();
    if (version > SCHEMA_VERSION)
        throw HistoryError(
            QString("The history file %1 has schema version %2, newer than this program knows "
                    "(%3). Update Tandrel on this computer to read it.")
                .arg(path)
                .arg(version)
                .arg(SCHEMA_VERSION));
    // The version just before the lots is still readable, because newest_column() fills in for the
    // columns it lacks. Anything older has to be migrated by a writing open first.
    if (version < LOTS_SCHEMA_VERSION - 1)
        throw HistoryError(QString("The history file %1 has the older schema version %2; record "
                                   "a run or run tandrel-history push once to bring it up to date.")
                               .arg(path)
                               .arg(version));
    store->_has_lots = version >= LOTS_SCHEMA_VERSION;
    return store;
}

// Gives the column, or the SQL literal '' for a file from before it existed, so that the SELECT
// lists keep their shape and numbering. A filter on a lot then compares '' with the wanted lot and
// finds no rows. The names go into the SQL as they are, so pass fixed names and not user input.
QString HistoryStore::newest_column(const QString& table, const QString& column) const {
    return _has_lots ? table + "." + column : QString("''");
}

QString HistoryStore::lot_column(const QString& table) const {
    return newest_column(table, "lot");
}

// Refuses a file that has tables but no schema_info. A file with 5 foreign tables counts 5 and 0
// and is refused; a new, empty one counts 0 and passes. Names starting with sqlite_ are left out
// because SQLite makes such tables itself.
void HistoryStore::check_ours() const {
    if (_kind != Kind::Local) return;
    QSqlQuery query(database());
    if (!query.exec("SELECT count(*), sum(name = 'schema_info') FROM sqlite_master WHERE type = "
                    "'table' AND name NOT LIKE 'sqlite_%'") ||
        !query.next())
        throw HistoryError(QString("Cannot open the history file %1 (%2). %3.")
                               .arg(_location, describe(query.lastError()),
                                    sqlite_advice(query.lastError(), _location)));
    // Over no rows sum() is NULL and reads as 0, so the count must be tested too, or each new file
    // would be refused.
    if (query.value(0).toInt() > 0 && query.value(1).toInt() == 0)
        throw HistoryError(QString("%1 is a database of another program, not a Tandrel history "
                                   "file. It was left unchanged; choose another file name.")
                               .arg(_location));
}

// Sorts a failed connect by its text and always throws. A refusal that waiting will not cure
// becomes a plain HistoryError; whatever is not recognised becomes HistoryUnreachable, so the runs
// stay and are tried again.
void throw_connect_error(const QString& where, const QString& error) {
    // libpq quotes the names it was given (socket folder, host, user, database): only its own
    // words say what went wrong, and a host or folder named "ssl-…" must not read as a TLS fault.
    static const QRegularExpression quoted(R"("[^"]*")");
    // Used for the matching only; the messages below show the full text. From: could not connect
    // to "ssl-lab": timeout, the quoted name goes, and no "ssl" is left to match.
    const QString lower = QString(error).remove(quoted).toLower();
    // Before "does not exist": a missing certificate file says that too.
    if (lower.contains("ssl") || lower.contains("certificate") || lower.contains("tls") ||
        lower.contains("gssapi encryption"))
        throw HistoryError(
            QString("The history server %1 could not be reached securely (%2). Check the address's "
                    "sslmode and certificate files (sslrootcert, sslcert, sslkey) or ask the "
                    "server's administrator.")
                .arg(where, error));
    if (lower.contains("password") || lower.contains("authentication"))
        throw HistoryError(
            QString("The history server %1 refused the sign-in (%2). Put the right password "
                    "for this user in ~/.pgpass (mode 0600) or ask the server's administrator.")
                .arg(where, error));
    if (lower.contains("pg_hba.conf") || lower.contains("permission denied") ||
        lower.contains("not permitted") || lower.contains("too many connections"))
        throw HistoryError(QString("The history server %1 refused this computer (%2). Ask the "
                                   "server's administrator to let it in.")
                               .arg(where, error));
    if (lower.contains("does not exist"))
        throw HistoryError(QString("The history server %1 has no such database or user (%2). "
                                   "Check the address or ask the server's administrator.")
                               .arg(where, error));
    throw HistoryUnreachable(
        QString("History server %1 unreachable (%2). Runs stay on this computer and are sent "
                "when it answers.")
            .arg(where, error));
}

// Connects, puts the connection under a watch and migrates the schema, in that order, so that the
// migration already has a deadline.
std::unique_ptr<HistoryStore> HistoryStore::open_server(const ServerAddress& address,
                                                        const QString& password) {
    const QString name = QString("tandrel-history-%1").arg(connection_counter.fetchAndAddRelaxed(1));
    std::unique_ptr<HistoryStore> store(
        new HistoryStore(Kind::Server, address.display(), name));
    QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", name);
    // An invalid handle here means Qt found no such driver; it says nothing about the server.
    if (!db.isValid())
        throw HistoryError("The PostgreSQL driver of Qt SQL is missing. Install the package "
                           "libqt6sql6-psql.");
    db.setHostName(address.host);
    db.setPort(address.port);
    db.setUserName(address.user);
    db.setDatabaseName(address.database);
    // A password given by the caller wins over the one in the address.
    db.setPassword(password.isEmpty() ? address.password : password);
    QStringList options;
    bool has_timeout = false, has_options = false;
    // Options from the address go in first and are remembered, so that the defaults below are
    // added only where the address has none.
    for (const auto& [key, value] : address.options) {
        options << key + "=" + conninfo_value(value);
        has_timeout = has_timeout || key == "connect_timeout";
        has_options = has_options || key == "options";
    }
    // With "connect_timeout=20" in the address the default is left out. An address with its own
    // "options" gets no statement timeout from here either, and then the watch alone keeps the
    // deadline.
    if (!has_timeout) options << QString("connect_timeout=%1").arg(SERVER_CONNECT_TIMEOUT_S);
    // The server ends a statement that runs too long itself, and keeps its notices to itself
    // (they went to the commands' standard error).
    if (!has_options)
        options << QString("options='-c statement_timeout=%1 -c client_min_messages=warning'")
                       .arg(server_deadline_ms.loadRelaxed());
    db.setConnectOptions(options.join(';'));
    if (!db.open()) throw_connect_error(address.display(), describe(db.lastError()));
    // The driver hands out its libpq connection inside a QVariant.
    const QVariant handle = db.driver()->handle();
    void* connection = nullptr;
    // The type name is checked before the cast, since reading another type as a pointer would be
    // undefined. constData() points at the stored pointer, hence the extra dereference. If the
    // type does not match, the watch is given null.
    if (handle.isValid() && (qstrcmp(handle.typeName(), "PGconn*") == 0 || qstrcmp(handle.typeName(), "pg_conn*") == 0))
        connection = *static_cast<void* const*>(handle.constData());
    // Made only now because it needs the open connection; the connect itself is limited by
    // connect_timeout.
    store->_watch = std::make_unique<ServerWatch>(connection);
    store->migrate(SCHEMA_VERSION);
    return store;
}

// Gives 0 for a database without our tables, so that migrate() starts at the first step. On the
// server just the current schema is searched; a schema_info in another one is not ours.
int HistoryStore::schema_version() const {
    const auto watch = watch_call();
    QSqlQuery query(database());
    const QString probe = _kind == Kind::Local
                              ? "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name "
                                "= 'schema_info'"
                              : "SELECT count(*) FROM pg_catalog.pg_tables WHERE tablename = "
                                "'schema_info' AND schemaname = current_schema()";
    if (!query.exec(probe) || !query.next()) fail("cannot read the schema", describe(query.lastError()));
    if (query.value(0).toInt() == 0) return 0;
    if (!query.exec("SELECT max(version) FROM schema_info") || !query.next())
        fail("cannot read the schema version", describe(query.lastError()));
    // Each step adds a row, so the highest counts: rows 1, 2 and 3 give 3. An empty table gives
    // NULL, which reads as 0.
    return query.value(0).toInt();
}

// Brings the schema up to to_version in a single transaction, under a lock that keeps other
// openers out. The version that counts is the one read after the lock is held, because another
// program may have migrated while this one waited.
void HistoryStore::migrate(int to_version) {
    const auto watch = watch_call();
    // Up to date, as nearly always: no write lock, which another program may hold for a while.
    if (_kind == Kind::Local && schema_version() == to_version) return;
    QSqlDatabase db = database();
    QSqlQuery query(db);
    // Runs one statement or gives up the whole migration. The error is copied before the rollback,
    // which runs on a query of its own and whose result is not looked at: the first error is the
    // one to report.
    auto run = [&](const QString& sql) {
        if (!query.exec(sql)) {
            const QSqlError error = query.lastError();
            QSqlQuery(db).exec("ROLLBACK");
            if (_kind == Kind::Local)
                throw HistoryError(QString("Cannot prepare the history file %1 (%2). %3.")
                                       .arg(_location, describe(error), sqlite_advice(error, _location)));
            fail("cannot prepare the database", describe(error));
        }
    };
    // IMMEDIATE takes SQLite's write lock at once. After a plain BEGIN, two openers could both
    // read the version and then stand in each other's way when they start to write.
    run(_kind == Kind::Local ? "BEGIN IMMEDIATE" : "BEGIN");
    // BEGIN alone shuts nobody out on PostgreSQL. The advisory lock does, and it ends with the
    // transaction, whether by COMMIT or ROLLBACK.
    if (_kind == Kind::Server)
        run(QString("SELECT pg_advisory_xact_lock(%1)").arg(MIGRATION_LOCK_KEY));
    int version = 0;
    try {
        // Reports errors by throwing and knows nothing of the open transaction, so the rollback
        // has to happen here before the exception goes on.
        version = schema_version();
    } catch (...) {
        QSqlQuery(db).exec("ROLLBACK");
        throw;
    }
    // Checked before anything is written, so a newer database stays as it is.
    if (version > SCHEMA_VERSION) {
        QSqlQuery(db).exec("ROLLBACK");
        throw HistoryError(
            QString("The history %1 %2 has schema version %3, newer than this program knows (%4). "
                    "It was left unchanged; update Tandrel on this computer to use it.")
                .arg(_kind == Kind::Local ? "file" : "server", _location)
                .arg(version)
                .arg(SCHEMA_VERSION));
    }
    // The first table made, and the one by which check_ours() and schema_version() recognise the
    // database.
    run("CREATE TABLE IF NOT EXISTS schema_info (version INTEGER NOT NULL)");
    for (const Migration& step : migrations()) {
        // Skips what is done and what is not wanted yet. From version 1 to 3, step 1 is skipped
        // and steps 2 and 3 run; from 3 to 2, nothing runs.
        if (step.version <= version || step.version > to_version) continue;
        for (const char* statement : step.statements) run(statement);
        run(QString("INSERT INTO schema_info (version) VALUES (%1)").arg(step.version));
    }
    // Both databases keep schema changes inside the transaction, so an interruption before this
    // leaves the old schema whole.
    run("COMMIT");
}

namespace {

// Appends the values in order, for a query that has just been prepared. bind_at() is the one for
// statements that are kept and used again.
void bind_all(QSqlQuery& query, std::initializer_list<QVariant> values) {
    for (const QVariant& value : values) query.addBindValue(value);
}

}  // namespace

// Prepares the write statements on the first write and keeps them for the later ones.
HistoryStore::Statements& HistoryStore::statements() {
    if (_statements) return *_statements;
    // Handed to the member only when each prepare has worked. If one fails, nothing half-made is
    // kept and the next write starts afresh.
    auto made = std::make_unique<Statements>(database());
    auto prepare = [this](QSqlQuery& query, const char* sql) {
        if (!query.prepare(sql)) fail("cannot prepare a write", describe(query.lastError()));
    };
    // Adds the unit or updates it, but empty text never wipes what is known: with the code "A1"
    // stored, a run without a code leaves "A1", and one with "B2" replaces it.
    prepare(made->unit,
            "INSERT INTO units (module_id, registration_code, module_type) VALUES (?, ?, ?) "
            "ON CONFLICT (module_id) DO UPDATE SET "
            "registration_code = CASE WHEN excluded.registration_code <> '' THEN "
            "excluded.registration_code ELSE units.registration_code END, "
            "module_type = CASE WHEN excluded.module_type <> '' THEN excluded.module_type ELSE "
            "units.module_type END");
    // A UUID already there changes nothing and reports no error, so sending the same run twice
    // does no harm. record_runs() tells the two cases apart by the number of rows affected.
    prepare(made->run,
            "INSERT INTO runs (run_uuid, module_id, station, slot, operator_login, tool, job, "
            "started, ended, result, failed_step, error_text, retries, duration_ms, check_line, "
            "app_version, lot) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON "
            "CONFLICT (run_uuid) DO NOTHING");
    // No conflict clause here or for the purges: record_runs() adds them only for a run it has
    // just inserted, so a clash on (run_uuid, position) would be a real error.
    prepare(made->image,
            "INSERT INTO run_images (run_uuid, position, role, file_name, size, sha256, source) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)");
    prepare(made->purge,
            "INSERT INTO log_purges (run_uuid, position, copy_path, copy_sha256) VALUES (?, ?, ?, "
            "?)");
    _statements = std::move(made);
    return *_statements;
}

namespace {

// Binds by position from 0, replacing the values of the row before, so that one prepared statement
// serves the whole batch. The list must match the placeholders in number and order.
void bind_at(QSqlQuery& query, std::initializer_list<QVariant> values) {
    int index = 0;
    for (const QVariant& value : values) query.bindValue(index++, value);
}

}  // namespace

// Writes the batch in one transaction, so either all of it is stored or, on any error, none.
// Returns how many runs were new: 3 runs of which 1 was already there give 2.
int HistoryStore::record_runs(const std::vector<Run>& runs, bool queue_for_push) {
    const auto watch = watch_call();
    QSqlDatabase db = database();
    // Fetched before BEGIN: a failed prepare throws without a rollback, and at this point there is
    // no transaction to leave open.
    Statements& prepared = statements();
    QSqlQuery control(db);
    // Turns a failed statement into the exception that tells the caller what to do with the batch.
    // The rollback comes first in each case, so that the connection can be used again.
    auto check = [&](QSqlQuery& query, bool ok) {
        if (ok) return;
        const QSqlError error = query.lastError();
        QSqlQuery(db).exec("ROLLBACK");
        if (_watch && _watch->fired()) fail_unanswered();
        if (_kind == Kind::Local)
            throw HistoryError(QString("Cannot write to the history file %1 (%2). %3.")
                                   .arg(_location, describe(error), sqlite_advice(error, _location)));
        // A lost connection says nothing about the runs themselves, so it is told apart before the
        // server's codes are looked at.
        if (!db.isOpen() || error.type() == QSqlError::ConnectionError)
            throw HistoryUnreachable(QString("History server %1 unreachable (%2).")
                                         .arg(_location, describe(error)));
        // PostgreSQL's SQLSTATE, which stays the same whatever language the messages are in. Its
        // first two characters are the class, so "22", "23" and "54" each stand for a whole group
        // of errors.
        const QString state = error.nativeErrorCode();
        if (state == "40P01" || state == "40001")
            throw HistoryConflict(QString("History server %1: the write met another station's "
                                          "(%2).")
                                      .arg(_location, describe(error)));
        // Data exception, integrity constraint, program limit (an index row too large).
        if (state.startsWith("22") || state.startsWith("23") || state.startsWith("54"))
            throw HistoryRefused(QString("History server %1 refused the run (%2).")
                                     .arg(_location, describe(error)));
        fail("cannot write the run", describe(error));
    };

    // Each unit once, in module-ID order: every writer then locks shared units in the same order,
    // so stations sharing units wait for each other instead of deadlocking. A unit takes the last
    // registration code and type the batch knows for it.
    struct UnitFacts {
        QString registration_code, module_type;
    };
    // Both loops below read these copies and not the caller's runs, so the module ID in the units
    // table is the same text that the run refers to.
    std::vector<Run> cleaned;
    cleaned.reserve(runs.size());
    for (const Run& run : runs) cleaned.push_back(bounded_run(run));
    // The map keeps its keys sorted by code unit, independent of locale, which is what makes the
    // locking order the same on each station.
    std::map<QString, UnitFacts> units;
    for (const Run& run : cleaned) {
        // Makes the entry even when the run knows no code or type, because the run's foreign key
        // needs the unit's row. Three runs with the codes "A", "" and "B" leave "B".
        UnitFacts& facts = units[text(run.module_id)];
        if (!run.registration_code.isEmpty()) facts.registration_code = run.registration_code;
        if (!run.module_type.isEmpty()) facts.module_type = run.module_type;
    }

    // On the local file the wait for another writer happens here, before any row is written, and
    // lasts up to the busy timeout.
    check(control, control.exec(_kind == Kind::Local ? "BEGIN IMMEDIATE" : "BEGIN"));
    // Units go before runs because runs.module_id refers to them.
    for (const auto& [module_id, facts] : units) {
        bind_at(prepared.unit,
                {module_id, text(facts.registration_code), text(facts.module_type)});
        check(prepared.unit, prepared.unit.exec());
    }
    int added = 0;
    for (const Run& given : cleaned) {
        // A UUID made here is not told to the caller. record_run() makes its own beforehand for
        // that reason.
        const QString uuid = given.run_uuid.isEmpty()
                                 ? QUuid::createUuid().toString(QUuid::WithoutBraces)
                                 : given.run_uuid;
        const Run& run = given;
        // The values follow the 17 columns of the prepared INSERT one by one; a new column has to
        // be added in the same place in both.
        bind_at(prepared.run, {uuid, text(run.module_id), text(run.station), text(run.slot),
                               text(run.operator_login), text(run.tool), text(run.job),
                               time_text(run.started), time_text(run.ended), text(run.result),
                               text(run.failed_step), text(run.error_text), run.retries,
                               qlonglong(run.duration_ms), text(run.check_line),
                               text(run.app_version), text(run.lot)});
        check(prepared.run, prepared.run.exec());
        // Skips the images, purges and outbox as well, so a known run gets no second set and is
        // not queued again. Its unit's row has been updated all the same.
        if (prepared.run.numRowsAffected() == 0) continue;  // already there: a repeated push
        ++added;
        int position = 0;
        for (const RunImage& image : run.images) {
            // Positions count from 0 in the order of the list, and find_run() sorts by them to
            // give the same order back.
            bind_at(prepared.image, {uuid, position++, text(image.role), text(image.file_name),
                                     qlonglong(image.size), text(image.sha256),
                                     text(image.source)});
            check(prepared.image, prepared.image.exec());
        }
        // Purges have a table of their own and so count from 0 again.
        position = 0;
        for (const LogPurge& purge : run.purges) {
            bind_at(prepared.purge,
                    {uuid, position++, text(purge.copy_path), text(purge.copy_sha256)});
            check(prepared.purge, prepared.purge.exec());
        }
        // In the same transaction as the run, so no run is stored without its outbox entry or the
        // other way round. On a server store the flag has no effect.
        if (queue_for_push && _kind == Kind::Local) {
            if (!prepared.outbox_ready)
                check(prepared.outbox,
                      prepared.outbox_ready = prepared.outbox.prepare(
                          "INSERT INTO outbox (run_uuid) VALUES (?) ON CONFLICT DO NOTHING"));
            bind_at(prepared.outbox, {uuid});
            check(prepared.outbox, prepared.outbox.exec());
        }
    }
    // Checked like the rest, since a commit can fail too and the runs are then not stored.
    check(control, control.exec("COMMIT"));
    return added;
}

// Fills in a missing UUID before writing, so that it can be returned. The UUID also comes back
// when the run was already there; the caller is not told the difference.
QString HistoryStore::record_run(Run run, bool queue_for_push) {
    if (run.run_uuid.isEmpty()) run.run_uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    record_runs({run}, queue_for_push);
    return run.run_uuid;
}

// Gives one page of runs, newest first, with the UUID deciding between equal start times. Each
// condition adds its placeholder and its value together, because the values are bound later purely
// by order.
std::vector<RunSummary> HistoryStore::list_runs(const RunFilter& filter, int limit,
                                                const PageCursor& after) {
    const auto watch = watch_call();
    QSqlDatabase db = database();
    QSqlQuery query(db);
    // The rows are read once from front to back, so Qt need not keep them for going back.
    query.setForwardOnly(true);
    QStringList where;
    QVariantList values;
    if (!filter.unit.trimmed().isEmpty()) {
        // Resolved first, so the listing walks the per-unit index in order.
        const QString unit = filter.unit.trimmed();
        // The text may be a module ID, a registration code or a module ID typed in capitals:
        // "AB12" also finds the unit "ab12".
        query.prepare("SELECT module_id FROM units WHERE module_id = ? OR registration_code = ? "
                      "OR module_id = ?");
        bind_all(query, {unit, unit, unit.toLower()});
        if (!query.exec()) fail("cannot read the units", describe(query.lastError()));
        QStringList marks;
        // Registration codes are not unique in the table, so several units may match; two of them
        // give "IN (?, ?)".
        while (query.next()) {
            values << query.value(0);
            marks << "?";
        }
        // An unknown unit has no runs. Going on would build "IN ()", which PostgreSQL rejects.
        if (marks.isEmpty()) return {};
        where << QString("r.module_id IN (%1)").arg(marks.join(", "));
    }
    // The start is included and the end is not, so windows that follow each other neither share a
    // run nor miss one.
    if (filter.since.isValid()) {
        where << "r.started >= ?";
        values << time_text(filter.since);
    }
    if (filter.until.isValid()) {
        where << "r.started < ?";
        values << time_text(filter.until);
    }
    if (!filter.result.isEmpty()) {
        where << "r.result = ?";
        values << filter.result;
    }
    if (!filter.station.isEmpty()) {
        where << "r.station = ?";
        values << filter.station;
    }
    if (!filter.lot.isEmpty()) {
        where << QString("%1 = ?").arg(lot_column("r"));
        values << filter.lot;
    }
    if (after.valid()) {
        // A row value: both databases seek the (started, run) index to the cursor, so the deepest
        // page costs what the first does (the OR form scanned from the newest run every time).
        where << "(r.started, r.run_uuid) < (?, ?)";
        values << after.started << after.run_uuid;
    }
    // Chained arg() calls fill the lowest marker left: first %1 with the conditions, then %2 with
    // the limit, then %3 with the lot column. User input is bound and never part of this text, so
    // it cannot bring in a marker of its own. The LEFT JOIN keeps a run in the list even without a
    // unit row.
    const QString sql =
        QString(
            "SELECT r.run_uuid, r.module_id, u.registration_code, r.station, r.slot, r.tool, "
            "r.started, r.result, r.duration_ms, r.error_text, %3 FROM runs r LEFT JOIN units "
            "u ON u.module_id = r.module_id %1 ORDER BY r.started DESC, r.run_uuid DESC LIMIT "
            "%2")
            .arg(where.isEmpty() ? QString() : "WHERE " + where.join(" AND "))
            .arg(limit)
            .arg(lot_column("r"));
    if (!query.prepare(sql)) fail("cannot read the runs", describe(query.lastError()));
    for (const QVariant& value : values) query.addBindValue(value);
    if (!query.exec()) fail("cannot read the runs", describe(query.lastError()));
    std::vector<RunSummary> runs;
    // The columns are picked in the order of RunSummary's members, not of the SELECT: the lot is
    // column 10 but comes seventh.
    while (query.next())
        runs.push_back(RunSummary{
            query.value(0).toString(), query.value(1).toString(), query.value(2).toString(),
            query.value(3).toString(), query.value(4).toString(), query.value(5).toString(),
            query.value(10).toString(), time_from_text(query.value(6).toString()),
            query.value(7).toString(), query.value(8).toLongLong(), query.value(9).toString()});
    return runs;
}

// Finds a run by its UUID or by the beginning of it. Nothing found gives nullopt; a beginning that
// fits several runs is an error, so that no run is picked by chance.
std::optional<Run> HistoryStore::find_run(const QString& given) {
    const auto watch = watch_call();
    // Brings what the user typed to the stored form: " {3F2A" becomes "3f2a".
    const QString uuid = given.trimmed().toLower().remove('{').remove('}');
    if (uuid.isEmpty()) return std::nullopt;
    QSqlQuery query(database());
    // A range on the primary key rather than LIKE, which would need escaping and skip the index.
    query.prepare(
        QString("SELECT r.run_uuid, r.module_id, u.registration_code, u.module_type, r.station, "
                "r.slot, r.operator_login, r.tool, r.job, r.started, r.ended, r.result, "
                "r.failed_step, r.error_text, r.retries, r.duration_ms, %1, %2, %3 FROM runs r "
                "LEFT JOIN units u ON u.module_id = r.module_id WHERE r.run_uuid >= ? AND "
                "r.run_uuid < ? ORDER BY r.run_uuid LIMIT 2")
            .arg(newest_column("r", "check_line"), newest_column("r", "app_version"),
                 lot_column("r")));
    // "3f2a" up to "3f2a" followed by U+FFFF covers each UUID that starts with "3f2a". LIMIT 2 is
    // enough to see whether there is more than one.
    bind_all(query, {uuid, uuid + QChar(0xffff)});
    if (!query.exec()) fail("cannot read the run", describe(query.lastError()));
    if (!query.next()) return std::nullopt;
    Run run;
    run.run_uuid = query.value(0).toString();
    run.module_id = query.value(1).toString();
    run.registration_code = query.value(2).toString();
    run.module_type = query.value(3).toString();
    run.station = query.value(4).toString();
    run.slot = query.value(5).toString();
    run.operator_login = query.value(6).toString();
    run.tool = query.value(7).toString();
    run.job = query.value(8).toString();
    run.started = time_from_text(query.value(9).toString());
    run.ended = time_from_text(query.value(10).toString());
    run.result = query.value(11).toString();
    run.failed_step = query.value(12).toString();
    run.error_text = query.value(13).toString();
    run.retries = query.value(14).toInt();
    run.duration_ms = query.value(15).toLongLong();
    run.check_line = query.value(16).toString();
    run.app_version = query.value(17).toString();
    run.lot = query.value(18).toString();
    // Moves on to the second row, so the first has to be read completely before this. An exact
    // match is taken even if a longer UUID starts with it; it sorts first and so is the row
    // already read.
    if (query.next() && run.run_uuid != uuid)
        throw HistoryError(QString("More than one run starts with \"%1\"; give more of the run's "
                                   "UUID.")
                               .arg(given));
    query.prepare("SELECT role, file_name, size, sha256, source FROM run_images WHERE run_uuid = "
                  "? ORDER BY position");
    query.addBindValue(run.run_uuid);
    if (!query.exec()) fail("cannot read the run's images", describe(query.lastError()));
    while (query.next())
        run.images.push_back(RunImage{query.value(0).toString(), query.value(1).toString(),
                                      query.value(2).toLongLong(), query.value(3).toString(),
                                      query.value(4).toString()});
    query.prepare("SELECT copy_path, copy_sha256 FROM log_purges WHERE run_uuid = ? ORDER BY "
                  "position");
    query.addBindValue(run.run_uuid);
    if (!query.exec()) fail("cannot read the run's log purges", describe(query.lastError()));
    while (query.next())
        run.purges.push_back(LogPurge{query.value(0).toString(), query.value(1).toString()});
    return run;
}

// Computes the yield per hour and day, the failures per step and the failures per station and
// slot, with three queries over the same selection. Runs with a result other than pass or fail
// count nowhere.
Report HistoryStore::report(const ReportFilter& filter) {
    const auto watch = watch_call();
    QStringList where{"r.result IN ('pass', 'fail')"};
    QVariantList values;
    if (filter.since.isValid()) {
        where << "r.started >= ?";
        values << time_text(filter.since);
    }
    if (filter.until.isValid()) {
        where << "r.started < ?";
        values << time_text(filter.until);
    }
    if (!filter.lot.isEmpty()) {
        where << QString("%1 = ?").arg(lot_column("r"));
        values << filter.lot;
    }
    if (!filter.station.isEmpty()) {
        where << "r.station = ?";
        values << filter.station;
    }
    const QString selected = where.join(" AND ");
    QSqlQuery query(database());
    query.setForwardOnly(true);
    // Binds the shared values again each time, because a new prepare drops the earlier ones. Each
    // query therefore contains the selection exactly once.
    auto run = [&](const QString& sql) {
        if (!query.prepare(sql)) fail("cannot compute the report", describe(query.lastError()));
        for (const QVariant& value : values) query.addBindValue(value);
        if (!query.exec()) fail("cannot compute the report", describe(query.lastError()));
    };

    // Each unit once: its first and last run of the window are the least and greatest of start
    // time (fixed-width UTC text) followed by 1 for a pass, so one grouping walks the per-unit
    // index without sorting the runs (a window function over them took seven times as long). A
    // unit's hour is the hour its first run started. The server compares the text byte by byte,
    // as SQLite does, whatever the database's collation.
    const QString bytewise = _kind == Kind::Server ? QString(" COLLATE \"C\"") : QString();
    // A unit that fails at 08:10 and passes at 08:40 and 09:05 has a least text ending in 0 and a
    // greatest ending in 1. It counts in hour 08 as one unit, no first pass, one final pass and 3
    // runs, the one from 09:05 included. The first 13 characters of the time are the date and the
    // hour.
    run(QString("SELECT substr(first_run, 1, 13) AS hour, count(*), sum(CASE WHEN "
                "substr(first_run, length(first_run)) = '1' THEN 1 ELSE 0 END), sum(CASE WHEN "
                "substr(last_run, length(last_run)) = '1' THEN 1 ELSE 0 END), sum(runs) FROM "
                "(SELECT min(outcome%2) AS first_run, max(outcome%2) AS last_run, count(*) AS "
                "runs FROM (SELECT r.module_id, r.started || CASE WHEN r.result = 'pass' THEN '1' "
                "ELSE '0' END AS outcome FROM runs r WHERE %1) AS unit_runs GROUP BY module_id) "
                "AS units GROUP BY hour ORDER BY hour")
            .arg(selected, bytewise));
    Report report;
    auto add = [](YieldBucket& into, const YieldBucket& from) {
        into.units += from.units;
        into.first_pass += from.first_pass;
        into.final_pass += from.final_pass;
        into.runs += from.runs;
    };
    while (query.next()) {
        YieldBucket hour{query.value(0).toString(), query.value(1).toLongLong(),
                         query.value(2).toLongLong(), query.value(3).toLongLong(),
                         query.value(4).toLongLong()};
        // Days from the hours: a few dozen rows, not runs.
        const QString day = hour.period.left(10);
        // Works because the rows come sorted by hour, which keeps the hours of a day together; a
        // new day starts as soon as the first 10 characters change.
        if (report.days.empty() || report.days.back().period != day)
            report.days.push_back(YieldBucket{day});
        add(report.days.back(), hour);
        add(report.total, hour);
        // Moved only after both sums have read it.
        report.hours.push_back(std::move(hour));
    }

    // Counts runs and not units: a unit that fails the same step twice adds 2. Steps with equal
    // counts are sorted by name, so the order stays the same from one report to the next.
    run(QString("SELECT r.failed_step, count(*) AS failures FROM runs r WHERE %1 AND r.result = "
                "'fail' GROUP BY r.failed_step ORDER BY failures DESC, r.failed_step")
            .arg(selected));
    while (query.next())
        report.steps.push_back(
            StepFailures{query.value(0).toString(), query.value(1).toLongLong()});

    run(QString("SELECT r.station, r.slot, count(*), sum(CASE WHEN r.result = 'fail' THEN 1 ELSE "
                "0 END) FROM runs r WHERE %1 GROUP BY r.station, r.slot ORDER BY r.station, "
                "r.slot")
            .arg(selected));
    while (query.next()) {
        PlaceFailures slot{query.value(0).toString(), query.value(1).toString(),
                           query.value(2).toLongLong(), query.value(3).toLongLong()};
        // The rows are sorted by station, so its slots follow each other and the last entry is the
        // one to add to.
        if (report.per_station.empty() || report.per_station.back().station != slot.station)
            report.per_station.push_back(PlaceFailures{slot.station});
        report.per_station.back().runs += slot.runs;
        report.per_station.back().failures += slot.failures;
        report.per_slot.push_back(std::move(slot));
    }
    return report;
}

// Counts the rows of each table with separate statements, so the numbers are no common snapshot
// while another program is writing.
StoreCounts HistoryStore::counts() {
    const auto watch = watch_call();
    StoreCounts counts;
    counts.schema_version = schema_version();
    QSqlQuery query(database());
    // A table name cannot be bound as a value, so it goes into the SQL text; only the fixed names
    // below are passed.
    auto count = [&](const char* table) -> qint64 {
        if (!query.exec(QString("SELECT count(*) FROM %1").arg(table)) || !query.next())
            fail(QString("cannot count %1").arg(table), describe(query.lastError()));
        return query.value(0).toLongLong();
    };
    counts.units = count("units");
    counts.runs = count("runs");
    counts.images = count("run_images");
    counts.purges = count("log_purges");
    // The server has an outbox table from the same migrations, but record_runs() never fills it
    // there.
    counts.waiting = _kind == Kind::Local ? count("outbox") : 0;
    return counts;
}

// Returns what SQLite finds wrong with the file, at most 20 entries, and an empty list for a sound
// file or a server store. A check that cannot run is itself listed as a problem and not thrown.
QStringList HistoryStore::integrity_problems() {
    QStringList problems;
    if (_kind != Kind::Local) return problems;
    QSqlQuery query(database());
    if (!query.exec("PRAGMA integrity_check(20)")) {
        problems << describe(query.lastError());
        return problems;
    }
    // A sound file answers with a single row "ok", which is no problem to report.
    while (query.next())
        if (query.value(0).toString() != "ok") problems << query.value(0).toString();
    return problems;
}

// Asks SQLite's own catalogue, so it is for local stores. A failed query also reads as false; the
// CREATE that follows in open_local_with() then reports the trouble.
bool HistoryStore::has_table(const QString& table) const {
    QSqlQuery query(database());
    query.prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?");
    query.addBindValue(table);
    return query.exec() && query.next() && query.value(0).toInt() > 0;
}

// Oldest first, so the runs reach the server in the order they were made. This only reads: a run
// stays in the outbox until mark_pushed() or set_aside() takes it out.
std::vector<QString> HistoryStore::waiting_runs(int limit) {
    QSqlQuery query(database());
    query.prepare("SELECT o.run_uuid FROM outbox o JOIN runs r ON r.run_uuid = o.run_uuid ORDER "
                  "BY r.started, o.run_uuid LIMIT ?");
    query.addBindValue(limit);
    if (!query.exec()) fail("cannot read the runs waiting for the server", describe(query.lastError()));
    std::vector<QString> uuids;
    while (query.next()) uuids.push_back(query.value(0).toString());
    return uuids;
}

qint64 HistoryStore::waiting_count() {
    QSqlQuery query(database());
    if (!query.exec("SELECT count(*) FROM outbox") || !query.next())
        fail("cannot count the runs waiting for the server", describe(query.lastError()));
    return query.value(0).toLongLong();
}

// Takes runs out of the outbox, to be called once the server has them. If the program stops
// between the two, the runs are sent again, and the server's copy ignores the repeat. A UUID no
// longer in the outbox is no error.
void HistoryStore::mark_pushed(const std::vector<QString>& uuids) {
    QSqlDatabase db = database();
    QSqlQuery query(db);
    // The error is copied first and the rollback uses a query of its own; without the rollback the
    // next BEGIN on this connection would fail.
    auto check = [&](bool ok) {
        if (ok) return;
        const QSqlError error = query.lastError();
        QSqlQuery(db).exec("ROLLBACK");
        fail("cannot note the runs sent to the server", describe(error));
    };
    check(query.exec("BEGIN IMMEDIATE"));
    for (const QString& uuid : uuids) {
        check(query.prepare("DELETE FROM outbox WHERE run_uuid = ?"));
        query.addBindValue(uuid);
        check(query.exec());
    }
    check(query.exec("COMMIT"));
}

// Moves a run from the outbox to the refused list in one transaction, so it is never lost from
// both and never waits in one while listed in the other.
void HistoryStore::set_aside(const QString& uuid, const QString& reason) {
    QSqlDatabase db = database();
    QSqlQuery query(db);
    auto check = [&](bool ok) {
        if (ok) return;
        const QSqlError error = query.lastError();
        QSqlQuery(db).exec("ROLLBACK");
        fail("cannot set the refused run aside", describe(error));
    };
    check(query.exec("BEGIN IMMEDIATE"));
    // A run refused again after requeue_refused(), or set aside twice, keeps one row with the
    // latest reason and time.
    check(query.prepare("INSERT INTO push_refused (run_uuid, reason, refused_at) VALUES (?, ?, ?) "
                        "ON CONFLICT (run_uuid) DO UPDATE SET reason = excluded.reason, "
                        "refused_at = excluded.refused_at"));
    bind_all(query, {uuid, text(reason), time_text(QDateTime::currentDateTimeUtc())});
    check(query.exec());
    check(query.prepare("DELETE FROM outbox WHERE run_uuid = ?"));
    query.addBindValue(uuid);
    check(query.exec());
    check(query.exec("COMMIT"));
}

// Only local files have the push_refused table, so a server store answers with an empty list
// without asking.
std::vector<RefusedRun> HistoryStore::refused_runs() {
    std::vector<RefusedRun> refused;
    if (_kind != Kind::Local) return refused;
    QSqlQuery query(database());
    if (!query.exec("SELECT p.run_uuid, r.module_id, r.started, p.reason, p.refused_at FROM "
                    "push_refused p JOIN runs r ON r.run_uuid = p.run_uuid ORDER BY r.started, "
                    "p.run_uuid"))
        fail("cannot read the runs the server refused", describe(query.lastError()));
    while (query.next())
        refused.push_back(RefusedRun{query.value(0).toString(), query.value(1).toString(),
                                     time_from_text(query.value(2).toString()),
                                     query.value(3).toString(),
                                     time_from_text(query.value(4).toString())});
    return refused;
}

// Queues the whole history, for example for a new server. Refused runs stay out until
// requeue_refused() brings them back, and runs already waiting are neither doubled nor counted in
// the result.
int HistoryStore::queue_all() {
    QSqlQuery query(database());
    if (!query.exec("INSERT INTO outbox (run_uuid) SELECT run_uuid FROM runs WHERE run_uuid NOT IN "
                    "(SELECT run_uuid FROM push_refused) ON CONFLICT DO NOTHING"))
        fail("cannot queue the runs for the server", describe(query.lastError()));
    return query.numRowsAffected();
}

// Gives the refused runs another try by moving them all back to the outbox in one transaction.
int HistoryStore::requeue_refused() {
    QSqlDatabase db = database();
    QSqlQuery query(db);
    auto check = [&](bool ok) {
        if (ok) return;
        const QSqlError error = query.lastError();
        QSqlQuery(db).exec("ROLLBACK");
        fail("cannot queue the refused runs again", describe(error));
    };
    check(query.exec("BEGIN IMMEDIATE"));
    // The "WHERE true" is needed by SQLite's grammar: straight after a table name in a SELECT, ON
    // would be read as the condition of a join.
    check(query.exec("INSERT INTO outbox (run_uuid) SELECT run_uuid FROM push_refused WHERE true "
                     "ON CONFLICT DO NOTHING"));
    check(query.exec("DELETE FROM push_refused"));
    // Taken from the DELETE, so it counts each refused run, also one that was already in the
    // outbox. It has to be read before COMMIT runs on the same query.
    const int moved = query.numRowsAffected();
    check(query.exec("COMMIT"));
    return moved;
}

}  // namespace tandrel::history
