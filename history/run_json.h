#pragma once
// Runs as JSON lines: the per-unit files earlier versions wrote (unit-<ID>.jsonl), and the file
// a run goes to when the local history file cannot take it.
#include "history/run.h"

#include <QString>

#include <string>
#include <vector>

namespace tandrel::history {

std::string run_to_json_line(const Run& run);

struct ParsedLines {
    std::vector<Run> runs;
    std::vector<QString> errors;  // "<file>:<line>: <what>" for each line that was skipped
    std::vector<QByteArray> unreadable;  // those lines as they were, to be kept aside
};

// Reads every line of `path`. Lines of the old per-unit form get a UUID derived from their text,
// so importing a file twice adds nothing. Throws HistoryError when the file cannot be read.
ParsedLines read_run_lines(const QString& path);

// Appends one line and flushes. A line left unfinished at the end of the file (an earlier append
// cut short) is first moved to `aside` (when given) and cut off, so the new line stands alone; an
// append that fails is cut back off. Returns whether such a line was moved. Throws HistoryError.
bool append_run_line(const QString& path, const Run& run, const QString& aside = {});

// Appends raw lines (each gets a line end) and flushes. Throws HistoryError.
void append_lines(const QString& path, const std::vector<QByteArray>& lines);

}  // namespace tandrel::history
