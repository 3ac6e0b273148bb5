#include "app/history/history_csv.h"

#include "history/run_csv.h"

#include <QSaveFile>

#include <stdexcept>

namespace tandrel::app {

namespace {

constexpr int EXPORT_PAGE = 2000;

QString field(const QString& value) { return history::csv_cell(value); }

}  // namespace

qint64 export_runs_csv(history::HistoryStore& store, const history::RunFilter& filter,
                       const QString& path, const std::function<bool(qint64)>& progress) {
    QSaveFile file(path);
    auto fail = [&] {
        throw std::runtime_error(
            QString("Cannot write %1: %2").arg(path, file.errorString()).toStdString());
    };
    if (!file.open(QIODevice::WriteOnly)) fail();
    auto write = [&](const QString& text) {
        const QByteArray bytes = text.toUtf8();
        if (file.write(bytes) != bytes.size()) fail();
    };
    write("run,started_utc,module_id,registration_code,result,station,slot,tool,duration_s,"
          "error\n");
    qint64 written = 0;
    history::PageCursor cursor;
    for (;;) {
        const auto runs = store.list_runs(filter, EXPORT_PAGE, cursor);
        QString text;
        for (const history::RunSummary& run : runs)
            text += QStringList{run.run_uuid, history::time_text(run.started), field(run.module_id),
                                field(run.registration_code), field(run.result),
                                field(run.station), field(run.slot), field(run.tool),
                                QString::number(double(run.duration_ms) / 1000.0, 'f', 1),
                                field(run.error_text)}
                        .join(',') +
                    "\n";
        write(text);
        written += qint64(runs.size());
        if (progress && !progress(written)) {
            file.cancelWriting();
            return -1;
        }
        if (int(runs.size()) < EXPORT_PAGE) break;
        cursor = history::cursor_after(runs.back());
    }
    // Qt 6.4's commit() reports success after a failed buffered write: flush and check first.
    if (!file.flush() || !file.commit()) fail();
    return written;
}

}  // namespace tandrel::app
