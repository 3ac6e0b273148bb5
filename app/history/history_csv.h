#pragma once
// The filtered runs as comma-separated values, page by page, into a file replaced atomically.
#include "history/history_store.h"

#include <QString>

namespace tandrel::app {

// Returns the number of runs written. Throws history::HistoryError (reading) or
// std::runtime_error (writing) with the file's name.
qint64 export_runs_csv(history::HistoryStore& store, const history::RunFilter& filter,
                       const QString& path);

}  // namespace tandrel::app
