#include "history/history_store.h"

#include "history/history_error.h"

#include <QAtomicInt>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

#include <sys/stat.h>

namespace tandrel::history {

namespace {

// How long a writer waits for another writer's transaction on the same SQLite file.
constexpr int SQLITE_BUSY_TIMEOUT_MS = 10000;
QAtomicInt busy_timeout_ms = SQLITE_BUSY_TIMEOUT_MS;
// Seconds before a server that does not answer counts as unreachable.
constexpr int SERVER_CONNECT_TIMEOUT_S = 5;
// Any constant both sides agree on: serialises migrations of stations opening at once.
constexpr qint64 MIGRATION_LOCK_KEY = 0x54616e6472656cLL;

QAtomicInt connection_counter;

// Qt binds a null QString as SQL NULL; every text column here is NOT NULL.
QString text(const QString& value) { return value.isNull() ? QString("") : value; }

struct Migration {
    int version;
    std::vector<const char*> statements;
};

// Numbered steps, each run once in order; never edit a published one, add the next.
const std::vector<Migration>& migrations() {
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
    };
    return steps;
}

QString sqlite_advice(const QSqlError& error) {
    const QString code = error.nativeErrorCode();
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

QString time_text(const QDateTime& time) {
    if (!time.isValid()) return QString("");
    return time.toUTC().toString("yyyy-MM-ddTHH:mm:ss.zzzZ");
}

QDateTime time_from_text(const QString& value) {
    QDateTime time = QDateTime::fromString(value, Qt::ISODateWithMs);
    return time.isValid() ? time.toUTC() : time;
}

PageCursor cursor_after(const RunSummary& last) {
    return PageCursor{time_text(last.started), last.run_uuid};
}

struct HistoryStore::Statements {
    explicit Statements(const QSqlDatabase& db)
        : unit(db), run(db), image(db), purge(db), outbox(db) {}
    QSqlQuery unit, run, image, purge, outbox;
    bool outbox_ready = false;  // prepared at first use: an old schema may have no outbox
};

HistoryStore::HistoryStore(Kind kind, QString location, QString connection)
    : _kind(kind), _location(std::move(location)), _connection(std::move(connection)) {}

void HistoryStore::set_busy_timeout(int milliseconds) { busy_timeout_ms.storeRelaxed(milliseconds); }

HistoryStore::~HistoryStore() {
    _statements.reset();  // before the connection they belong to goes
    {
        QSqlDatabase db = QSqlDatabase::database(_connection, false);
        if (db.isOpen()) db.close();
    }
    QSqlDatabase::removeDatabase(_connection);
}

QSqlDatabase HistoryStore::database() const { return QSqlDatabase::database(_connection, false); }

void HistoryStore::fail(const QString& what, const QString& error) const {
    if (_kind == Kind::Local)
        throw HistoryError(QString("History file %1: %2 (%3).").arg(_location, what, error));
    throw HistoryError(QString("History server %1: %2 (%3).").arg(_location, what, error));
}

namespace {

QString describe(const QSqlError& error) {
    QString text = error.text().trimmed();
    return text.isEmpty() ? QString("no further detail") : text;
}

}  // namespace

std::unique_ptr<HistoryStore> HistoryStore::open_local(const QString& path) {
    return open_local_at_version(path, SCHEMA_VERSION);
}

std::unique_ptr<HistoryStore> HistoryStore::open_local_at_version(const QString& path,
                                                                  int to_version) {
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath()))
        throw HistoryError(QString("Cannot create the folder %1 for the history file. Check its "
                                   "parent's permissions.")
                               .arg(info.absolutePath()));
    if (!info.exists()) {
        // Owner-only from the first byte: SQLite gives its WAL and shared-memory files the
        // database file's mode.
        const mode_t old_mask = ::umask(077);
        QFile file(path);
        const bool created = file.open(QIODevice::WriteOnly);
        ::umask(old_mask);
        if (!created)
            throw HistoryError(QString("Cannot create the history file %1: %2. Check the "
                                       "folder's permissions.")
                                   .arg(path, file.errorString()));
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }

    const QString name = QString("tandrel-history-%1").arg(connection_counter.fetchAndAddRelaxed(1));
    std::unique_ptr<HistoryStore> store(new HistoryStore(Kind::Local, path, name));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", name);
        db.setDatabaseName(path);
        db.setConnectOptions(QString("QSQLITE_BUSY_TIMEOUT=%1").arg(busy_timeout_ms.loadRelaxed()));
        if (!db.open())
            throw HistoryError(QString("Cannot open the history file %1 (%2). %3.")
                                   .arg(path, describe(db.lastError()),
                                        sqlite_advice(db.lastError())));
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
                                            sqlite_advice(query.lastError())));
    }
    store->migrate(to_version);
    return store;
}

std::unique_ptr<HistoryStore> HistoryStore::open_server(const ServerAddress& address,
                                                        const QString& password) {
    const QString name = QString("tandrel-history-%1").arg(connection_counter.fetchAndAddRelaxed(1));
    std::unique_ptr<HistoryStore> store(
        new HistoryStore(Kind::Server, address.display(), name));
    QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", name);
    if (!db.isValid())
        throw HistoryError("The PostgreSQL driver of Qt SQL is missing. Install the package "
                           "libqt6sql6-psql.");
    db.setHostName(address.host);
    db.setPort(address.port);
    db.setUserName(address.user);
    db.setDatabaseName(address.database);
    db.setPassword(password.isEmpty() ? address.password : password);
    QStringList options;
    bool has_timeout = false;
    for (const auto& [key, value] : address.options) {
        options << key + "=" + conninfo_value(value);
        has_timeout = has_timeout || key == "connect_timeout";
    }
    if (!has_timeout) options << QString("connect_timeout=%1").arg(SERVER_CONNECT_TIMEOUT_S);
    db.setConnectOptions(options.join(';'));
    if (!db.open()) {
        const QString error = describe(db.lastError());
        if (error.contains("password") || error.contains("authentication"))
            throw HistoryError(
                QString("The history server %1 refused the sign-in (%2). Put the right password "
                        "for this user in ~/.pgpass (mode 0600) or ask the server's administrator.")
                    .arg(address.display(), error));
        if (error.contains("does not exist"))
            throw HistoryError(QString("The history server %1 has no such database or user (%2). "
                                       "Check the address or ask the server's administrator.")
                                   .arg(address.display(), error));
        throw HistoryUnreachable(
            QString("History server %1 unreachable (%2). Runs stay on this computer and are sent "
                    "when it answers.")
                .arg(address.display(), error));
    }
    store->migrate(SCHEMA_VERSION);
    return store;
}

int HistoryStore::schema_version() const {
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
    return query.value(0).toInt();
}

void HistoryStore::migrate(int to_version) {
    QSqlDatabase db = database();
    QSqlQuery query(db);
    auto run = [&](const QString& sql) {
        if (!query.exec(sql)) {
            const QSqlError error = query.lastError();
            QSqlQuery(db).exec("ROLLBACK");
            if (_kind == Kind::Local)
                throw HistoryError(QString("Cannot prepare the history file %1 (%2). %3.")
                                       .arg(_location, describe(error), sqlite_advice(error)));
            fail("cannot prepare the database", describe(error));
        }
    };
    run(_kind == Kind::Local ? "BEGIN IMMEDIATE" : "BEGIN");
    if (_kind == Kind::Server)
        run(QString("SELECT pg_advisory_xact_lock(%1)").arg(MIGRATION_LOCK_KEY));
    int version = 0;
    try {
        version = schema_version();
    } catch (...) {
        QSqlQuery(db).exec("ROLLBACK");
        throw;
    }
    if (version > SCHEMA_VERSION) {
        QSqlQuery(db).exec("ROLLBACK");
        throw HistoryError(
            QString("The history %1 %2 has schema version %3, newer than this program knows (%4). "
                    "It was left unchanged; update Tandrel on this computer to use it.")
                .arg(_kind == Kind::Local ? "file" : "server", _location)
                .arg(version)
                .arg(SCHEMA_VERSION));
    }
    run("CREATE TABLE IF NOT EXISTS schema_info (version INTEGER NOT NULL)");
    for (const Migration& step : migrations()) {
        if (step.version <= version || step.version > to_version) continue;
        for (const char* statement : step.statements) run(statement);
        run(QString("INSERT INTO schema_info (version) VALUES (%1)").arg(step.version));
    }
    run("COMMIT");
}

namespace {

void bind_all(QSqlQuery& query, std::initializer_list<QVariant> values) {
    for (const QVariant& value : values) query.addBindValue(value);
}

}  // namespace

HistoryStore::Statements& HistoryStore::statements() {
    if (_statements) return *_statements;
    auto made = std::make_unique<Statements>(database());
    auto prepare = [this](QSqlQuery& query, const char* sql) {
        if (!query.prepare(sql)) fail("cannot prepare a write", describe(query.lastError()));
    };
    prepare(made->unit,
            "INSERT INTO units (module_id, registration_code, module_type) VALUES (?, ?, ?) "
            "ON CONFLICT (module_id) DO UPDATE SET "
            "registration_code = CASE WHEN excluded.registration_code <> '' THEN "
            "excluded.registration_code ELSE units.registration_code END, "
            "module_type = CASE WHEN excluded.module_type <> '' THEN excluded.module_type ELSE "
            "units.module_type END");
    prepare(made->run,
            "INSERT INTO runs (run_uuid, module_id, station, slot, operator_login, tool, job, "
            "started, ended, result, failed_step, error_text, retries, duration_ms) VALUES (?, ?, "
            "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (run_uuid) DO NOTHING");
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

void bind_at(QSqlQuery& query, std::initializer_list<QVariant> values) {
    int index = 0;
    for (const QVariant& value : values) query.bindValue(index++, value);
}

}  // namespace

int HistoryStore::record_runs(const std::vector<Run>& runs, bool queue_for_push) {
    QSqlDatabase db = database();
    Statements& prepared = statements();
    QSqlQuery control(db);
    auto check = [&](QSqlQuery& query, bool ok) {
        if (ok) return;
        const QSqlError error = query.lastError();
        QSqlQuery(db).exec("ROLLBACK");
        if (_kind == Kind::Local)
            throw HistoryError(QString("Cannot write to the history file %1 (%2). %3.")
                                   .arg(_location, describe(error), sqlite_advice(error)));
        if (!db.isOpen() || error.type() == QSqlError::ConnectionError)
            throw HistoryUnreachable(QString("History server %1 unreachable (%2).")
                                         .arg(_location, describe(error)));
        fail("cannot write the run", describe(error));
    };
    check(control, control.exec(_kind == Kind::Local ? "BEGIN IMMEDIATE" : "BEGIN"));
    int added = 0;
    for (const Run& given : runs) {
        const QString uuid = given.run_uuid.isEmpty()
                                 ? QUuid::createUuid().toString(QUuid::WithoutBraces)
                                 : given.run_uuid;
        const Run& run = given;
        bind_at(prepared.unit,
                {text(run.module_id), text(run.registration_code), text(run.module_type)});
        check(prepared.unit, prepared.unit.exec());

        bind_at(prepared.run, {uuid, text(run.module_id), text(run.station), text(run.slot),
                               text(run.operator_login), text(run.tool), text(run.job),
                               time_text(run.started), time_text(run.ended), text(run.result),
                               text(run.failed_step), text(run.error_text), run.retries,
                               qlonglong(run.duration_ms)});
        check(prepared.run, prepared.run.exec());
        if (prepared.run.numRowsAffected() == 0) continue;  // already there: a repeated push
        ++added;
        int position = 0;
        for (const RunImage& image : run.images) {
            bind_at(prepared.image, {uuid, position++, text(image.role), text(image.file_name),
                                     qlonglong(image.size), text(image.sha256),
                                     text(image.source)});
            check(prepared.image, prepared.image.exec());
        }
        position = 0;
        for (const LogPurge& purge : run.purges) {
            bind_at(prepared.purge,
                    {uuid, position++, text(purge.copy_path), text(purge.copy_sha256)});
            check(prepared.purge, prepared.purge.exec());
        }
        if (queue_for_push && _kind == Kind::Local) {
            if (!prepared.outbox_ready)
                check(prepared.outbox,
                      prepared.outbox_ready = prepared.outbox.prepare(
                          "INSERT INTO outbox (run_uuid) VALUES (?) ON CONFLICT DO NOTHING"));
            bind_at(prepared.outbox, {uuid});
            check(prepared.outbox, prepared.outbox.exec());
        }
    }
    check(control, control.exec("COMMIT"));
    return added;
}

QString HistoryStore::record_run(Run run, bool queue_for_push) {
    if (run.run_uuid.isEmpty()) run.run_uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    record_runs({run}, queue_for_push);
    return run.run_uuid;
}

std::vector<RunSummary> HistoryStore::list_runs(const RunFilter& filter, int limit,
                                                const PageCursor& after) {
    QSqlDatabase db = database();
    QSqlQuery query(db);
    query.setForwardOnly(true);
    QStringList where;
    QVariantList values;
    if (!filter.unit.trimmed().isEmpty()) {
        // Resolved first, so the listing walks the per-unit index in order.
        const QString unit = filter.unit.trimmed();
        query.prepare("SELECT module_id FROM units WHERE module_id = ? OR registration_code = ? "
                      "OR module_id = ?");
        bind_all(query, {unit, unit, unit.toLower()});
        if (!query.exec()) fail("cannot read the units", describe(query.lastError()));
        QStringList marks;
        while (query.next()) {
            values << query.value(0);
            marks << "?";
        }
        if (marks.isEmpty()) return {};
        where << QString("r.module_id IN (%1)").arg(marks.join(", "));
    }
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
    if (after.valid()) {
        where << "(r.started < ? OR (r.started = ? AND r.run_uuid < ?))";
        values << after.started << after.started << after.run_uuid;
    }
    const QString sql =
        QString("SELECT r.run_uuid, r.module_id, u.registration_code, r.station, r.slot, r.tool, "
                "r.started, r.result, r.duration_ms, r.error_text FROM runs r LEFT JOIN units u "
                "ON u.module_id = r.module_id %1 ORDER BY r.started DESC, r.run_uuid DESC LIMIT %2")
            .arg(where.isEmpty() ? QString() : "WHERE " + where.join(" AND "))
            .arg(limit);
    if (!query.prepare(sql)) fail("cannot read the runs", describe(query.lastError()));
    for (const QVariant& value : values) query.addBindValue(value);
    if (!query.exec()) fail("cannot read the runs", describe(query.lastError()));
    std::vector<RunSummary> runs;
    while (query.next())
        runs.push_back(RunSummary{query.value(0).toString(), query.value(1).toString(),
                                  query.value(2).toString(), query.value(3).toString(),
                                  query.value(4).toString(), query.value(5).toString(),
                                  time_from_text(query.value(6).toString()),
                                  query.value(7).toString(), query.value(8).toLongLong(),
                                  query.value(9).toString()});
    return runs;
}

std::optional<Run> HistoryStore::find_run(const QString& given) {
    const QString uuid = given.trimmed().toLower().remove('{').remove('}');
    if (uuid.isEmpty()) return std::nullopt;
    QSqlQuery query(database());
    // A range on the primary key rather than LIKE, which would need escaping and skip the index.
    query.prepare(
        "SELECT r.run_uuid, r.module_id, u.registration_code, u.module_type, r.station, r.slot, "
        "r.operator_login, r.tool, r.job, r.started, r.ended, r.result, r.failed_step, "
        "r.error_text, r.retries, r.duration_ms FROM runs r LEFT JOIN units u ON u.module_id = "
        "r.module_id WHERE r.run_uuid >= ? AND r.run_uuid < ? ORDER BY r.run_uuid LIMIT 2");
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

StoreCounts HistoryStore::counts() {
    StoreCounts counts;
    counts.schema_version = schema_version();
    QSqlQuery query(database());
    auto count = [&](const char* table) -> qint64 {
        if (!query.exec(QString("SELECT count(*) FROM %1").arg(table)) || !query.next())
            fail(QString("cannot count %1").arg(table), describe(query.lastError()));
        return query.value(0).toLongLong();
    };
    counts.units = count("units");
    counts.runs = count("runs");
    counts.images = count("run_images");
    counts.purges = count("log_purges");
    counts.waiting = _kind == Kind::Local ? count("outbox") : 0;
    return counts;
}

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

void HistoryStore::mark_pushed(const std::vector<QString>& uuids) {
    QSqlDatabase db = database();
    QSqlQuery query(db);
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

}  // namespace tandrel::history
