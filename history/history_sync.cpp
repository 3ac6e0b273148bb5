#include "history/history_sync.h"

#include "history/history_error.h"
#include "history/run_json.h"

#include <QCryptographicHash>
#include <QSysInfo>
#include <QFile>
#include <QRandomGenerator>
#include <QThread>
#include <QUuid>

namespace tandrel::history {

namespace {

// Pause before trying an unreachable server again, and between sends while all is well.
constexpr int RETRY_INTERVAL_MS = 15000;
// How long recording a run waits for another program's write before the run goes beside the
// file: a unit's result must not wait behind a long write (a station's slots record under their
// own lock), and the run loses nothing by going beside it.
constexpr int RECORD_WAIT_MS = 1000;

}  // namespace

namespace {

// A transaction lost to another station's is tried again this often, after a growing pause.
constexpr int CONFLICT_ATTEMPTS = 10;
constexpr int CONFLICT_FIRST_PAUSE_MS = 20;
constexpr int CONFLICT_LONGEST_PAUSE_MS = 1000;

void send_with_retry(HistoryStore& server, const std::vector<Run>& runs) {
    int pause = CONFLICT_FIRST_PAUSE_MS;
    for (int attempt = 1;; ++attempt) {
        try {
            server.record_runs(runs, false);
            return;
        } catch (const HistoryConflict&) {
            if (attempt == CONFLICT_ATTEMPTS) throw;
        }
        // Random, so the stations that met do not meet again at the same moment.
        QThread::msleep(pause / 2 + QRandomGenerator::global()->bounded(pause / 2 + 1));
        pause = std::min(pause * 2, CONFLICT_LONGEST_PAUSE_MS);
    }
}

}  // namespace

PushResult push_waiting(HistoryStore& local, HistoryStore& server, int batch,
                        const std::atomic<bool>* stop) {
    PushResult result;
    while (!stop || !stop->load()) {
        const std::vector<QString> uuids = local.waiting_runs(batch);
        if (uuids.empty()) break;
        std::vector<Run> runs;
        std::vector<QString> orphans;  // queued but gone from the file: they just leave the queue
        for (const QString& uuid : uuids) {
            if (auto run = local.find_run(uuid)) runs.push_back(std::move(*run));
            else orphans.push_back(uuid);
        }
        std::vector<QString> sent = uuids;
        int delivered = int(runs.size());
        try {
            send_with_retry(server, runs);
        } catch (const HistoryRefused&) {
            // Something in the batch was refused: find it, send the others.
            sent = orphans;
            delivered = 0;
            for (const Run& run : runs) {
                try {
                    send_with_retry(server, {run});
                    sent.push_back(run.run_uuid);
                    ++delivered;
                } catch (const HistoryRefused& error) {
                    local.set_aside(run.run_uuid, QString::fromStdString(error.what()));
                    ++result.refused;
                } catch (const HistoryError&) {
                    local.mark_pushed(sent);  // what went stays gone; the rest waits
                    throw;
                }
            }
        }
        // A failure between the server's commit and this line sends the batch again next time,
        // which the server ignores by UUID.
        local.mark_pushed(sent);
        result.sent += delivered;
    }
    result.waiting = local.waiting_count();
    return result;
}

// Gives "1 run waiting" for 1 and the plural for other counts, including 0.
QString unreachable_status(qint64 waiting) {
    return QString("History server unreachable — %1 run%2 waiting")
        .arg(waiting)
        .arg(waiting == 1 ? "" : "s");
}

// Puts the side file next to the database: "history.sqlite3" becomes "history-unsaved.jsonl", with
// 8 being the length of the extension. Another name is kept whole, so "history.db" becomes
// "history.db-unsaved.jsonl".
QString unsaved_runs_path(const QString& local_path) {
    QString base = local_path;
    if (base.endsWith(".sqlite3")) base.chop(8);
    return base + "-unsaved.jsonl";
}

QString unreadable_runs_path(const QString& local_path) {
    QString base = local_path;
    if (base.endsWith(".sqlite3")) base.chop(8);
    return base + "-unreadable.jsonl";
}

QString take_in_unsaved_runs(HistoryStore& store, const QString& local_path, bool queue_for_push) {
    const QString unsaved = unsaved_runs_path(local_path);
    if (!QFile::exists(unsaved)) return {};
    // Runs that could not be written earlier: by UUID, so a second pass adds nothing.
    const ParsedLines parsed = read_run_lines(unsaved);
    store.record_runs(parsed.runs, queue_for_push);
    // Lines that cannot be read go aside before the file goes: nobody's run is dropped.
    const QString aside = unreadable_runs_path(local_path);
    if (!parsed.unreadable.empty()) append_lines(aside, parsed.unreadable);
    if (!QFile::remove(unsaved))
        return QString("The run was recorded, but %1 could not be removed; its runs are in the "
                       "history and it can be deleted.")
            .arg(unsaved);
    if (!parsed.unreadable.empty())
        return QString("The run was recorded. %1 line%2 of %3 could not be read (%4); %5 kept in "
                       "%6 for a person to look at.")
            .arg(parsed.unreadable.size())
            .arg(parsed.unreadable.size() == 1 ? "" : "s")
            .arg(unsaved, parsed.errors.front(),
                 parsed.unreadable.size() == 1 ? "it is" : "they are", aside);
    return {};
}

QString record_locally(const QString& local_path, Run& run, bool queue_for_push) {
    if (run.run_uuid.isEmpty()) run.run_uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString unsaved = unsaved_runs_path(local_path);
    try {
        auto store = HistoryStore::open_local(
            local_path, std::min(RECORD_WAIT_MS, HistoryStore::busy_timeout()));
        store->record_run(run, queue_for_push);
        return take_in_unsaved_runs(*store, local_path, queue_for_push);
        return {};
    } catch (const HistoryError& error) {
        QString moved;
        try {
            if (append_run_line(unsaved, run, unreadable_runs_path(local_path)))
                moved = QString(" An unfinished line found at the end of that file (an earlier "
                                "run cut short) was moved to %1 for a person to look at.")
                            .arg(unreadable_runs_path(local_path));
        } catch (const HistoryError& spill_error) {
            return QString("%1 The run could not be kept either: %2")
                .arg(QString::fromStdString(error.what()), QString::fromStdString(spill_error.what()));
        }
        return QString("%1 The run was kept in %2 and goes into the history when the file works "
                       "again.%3")
            .arg(QString::fromStdString(error.what()), unsaved, moved);
    }
}

QString record_here(Run& run) {
    bool to_server = true;  // a wrong address is reported where the server is used; keep the run
    try {
        to_server = configured_server().has_value();
    } catch (const HistoryError&) {
    }
    return record_locally(default_local_path(), run, to_server);
}

// An empty error text means a pass. LOGNAME is used only when USER is not set. The UUID is left
// empty for the recording functions to fill in.
Run tool_run(const QString& tool, const QString& job, const QDateTime& started,
             const std::string& error) {
    Run run;
    run.station = QSysInfo::machineHostName();
    run.operator_login = qEnvironmentVariable("USER", qEnvironmentVariable("LOGNAME"));
    run.tool = tool;
    run.job = job;
    run.started = started;
    run.ended = QDateTime::currentDateTimeUtc();
    run.duration_ms = started.msecsTo(run.ended);
    run.result = error.empty() ? "pass" : "fail";
    run.error_text = QString::fromStdString(error);
    return run;
}

// A file that cannot be opened or read to its end keeps size -1 and an empty hash, so the caller
// still gets an entry with its role and path.
RunImage describe_file(const QString& role, const QString& path, const QString& source) {
    RunImage image{role, path, -1, {}, source};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return image;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file)) return image;
    image.size = file.size();
    image.sha256 = QString::fromLatin1(hash.result().toHex());
    return image;
}

HistoryPusher::HistoryPusher(QString local_path, ServerAddress server, QObject* parent)
    : QObject(parent), _local_path(std::move(local_path)), _server(std::move(server)) {}

// The timer is made once, so a second start only restarts the interval. The direct call is there
// because the first timeout comes a full interval later.
void HistoryPusher::start() {
    if (!_timer) {
        _timer = new QTimer(this);
        _timer->setInterval(RETRY_INTERVAL_MS);
        connect(_timer, &QTimer::timeout, this, &HistoryPusher::push_now);
    }
    _timer->start();
    push_now();
}

void HistoryPusher::request_stop() {
    _stopping = true;
    std::lock_guard lock(_remote_mutex);
    if (_remote) _remote->cut_short();
}

void HistoryPusher::stop() {
    if (_timer) _timer->stop();
    {
        std::lock_guard lock(_remote_mutex);
        _remote.reset();
    }
    _local.reset();
}

void HistoryPusher::push_now() {
    qint64 waiting = 0;
    try {
        if (!_local) _local = HistoryStore::open_local(_local_path);
        waiting = _local->waiting_count();
        if (waiting == 0) {
            emit status_changed({}, 0);
            return;
        }
        if (_stopping) return;
        if (!_remote) {
            auto remote = HistoryStore::open_server(_server);
            std::lock_guard lock(_remote_mutex);
            _remote = std::move(remote);
        }
        const PushResult result = push_waiting(*_local, *_remote, 200, &_stopping);
        emit status_changed({}, result.waiting);
    } catch (const HistoryUnreachable&) {
        std::lock_guard lock(_remote_mutex);
        _remote.reset();  // a new connection next time
        emit status_changed(unreachable_status(waiting), waiting);
    } catch (const HistoryError& error) {
        {
            std::lock_guard lock(_remote_mutex);
            _remote.reset();
        }
        if (_local) {
            try {
                waiting = _local->waiting_count();
            } catch (const HistoryError&) {
            }
        }
        emit status_changed(QString("%1 %2 run%3 waiting.")
                                .arg(QString::fromStdString(error.what()))
                                .arg(waiting)
                                .arg(waiting == 1 ? "" : "s"),
                            waiting);
    }
}

}  // namespace tandrel::history
