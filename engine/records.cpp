/*
 * Turns a RESULT event into a run of the unit history and stores it. build_run takes the facts
 * from the event and who ran it from the context, and gives an empty run for other kinds of event.
 * RecordWriter fills in the station and history path once, when it is made; a write then builds
 * the run, finds out whether it is also meant for a server, and reads the outcome from the text
 * the history returns, where empty means recorded.
 */
#include "engine/records.h"

#include <QHostInfo>

#include "history/database_address.h"
#include "history/history_error.h"
#include "history/history_sync.h"

namespace tandrel::engine {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

QDateTime utc(std::chrono::system_clock::time_point t) {
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count(), Qt::UTC);
}

}  // namespace

history::Run build_run(const Event& e, const RecordContext& context) {
    history::Run run;
    if (e.kind != EventKind::RESULT) return run;
    run.module_id = qs(e.module_id);
    run.registration_code = qs(e.registration_code);
    run.module_type = context.module_type;
    run.station = context.station.isEmpty() ? QHostInfo::localHostName() : context.station;
    run.slot = qs(e.slot);
    // LOGNAME is consulted only when USER is not set at all.
    run.operator_login = context.operator_login.isEmpty()
                             ? qEnvironmentVariable("USER", qEnvironmentVariable("LOGNAME"))
                             : context.operator_login;
    run.tool = context.tool;
    run.job = context.job;
    run.lot = context.lot;
    run.started = utc(e.started);
    run.ended = utc(e.ended);
    // If the clock was set back during the run, the end lies before the start; the duration is
    // then 0, not negative.
    run.duration_ms = std::max<qint64>(0, run.started.msecsTo(run.ended));
    run.retries = e.retries;
    run.result = QString::fromLatin1(result_name(e.result));
    if (e.result != Result::PASS) {
        // The failure's own step goes before the event's. A cancelled run keeps its failed step
        // but gets no error text.
        run.failed_step = QString::fromLatin1(step_name(e.failure ? e.failure->step : e.step));
        if (e.result != Result::CANCELLED) run.error_text = qs(e.error());
    }
    if (e.check) {
        run.check_line = qs(e.check->line);
        run.app_version = qs(e.check->version);
    }
    for (const SentImage& image : e.images)
        run.images.push_back({QString::fromLatin1(role_name(image.role)), qs(image.name),
                              static_cast<qint64>(image.size), qs(image.sha256), qs(image.source)});
    if (e.purge_copy) run.purges.push_back({qs(e.purge_copy->path), qs(e.purge_copy->sha256)});
    // Without a uuid in the event, the run keeps what it was constructed with; write() reads the
    // uuid back from the run for its outcome.
    if (!e.run_uuid.empty()) run.run_uuid = qs(e.run_uuid);
    return run;
}

RecordWriter::RecordWriter(RecordContext context, QString history_file)
    : _context(std::move(context)), _history_file(std::move(history_file)) {
    if (_context.station.isEmpty()) _context.station = QHostInfo::localHostName();
    if (_history_file.isEmpty()) _history_file = history::default_local_path();
}

RecordOutcome RecordWriter::write(const Event& result) const {
    history::Run run = build_run(result, _context);
    bool to_server = true;  // a wrong address is reported where the server is used; keep the run
    try {
        to_server = history::configured_server().has_value();
    } catch (const history::HistoryError&) {
    }
    RecordOutcome outcome;
    outcome.message = history::record_locally(_history_file, run, to_server);
    outcome.recorded = outcome.message.isEmpty();
    outcome.run_uuid = run.run_uuid;
    return outcome;
}

}  // namespace tandrel::engine
