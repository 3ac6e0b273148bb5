#pragma once
// The filtered runs as comma-separated values, page by page, into a file replaced atomically.
#include "history/history_store.h"

#include <QString>

#include <functional>

namespace tandrel::app {

// Returns the number of runs written, or -1 when `progress` (told the runs written so far after
// each page) returned false: then nothing is written. Throws history::HistoryError (reading) or
// std::runtime_error (writing) with the file's name.
qint64 export_runs_csv(history::HistoryStore& store, const history::RunFilter& filter,
                       const QString& path,
                       const std::function<bool(qint64 written)>& progress = {});

}  // namespace tandrel::app
