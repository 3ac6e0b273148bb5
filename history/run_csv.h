#pragma once
// Runs as comma-separated values, the same in the command and the window: a cell that a
// spreadsheet would take for a formula (=, +, -, @, a tab or a carriage return first) is quoted
// with a ' in front, as the common CSV-injection guidance says; a NUL shows as U+FFFD instead of
// ending the text.
#include <QString>

namespace tandrel::history {

QString csv_cell(const QString& value);

// Text for a terminal or a file: NUL (which cuts C strings short) as U+FFFD.
QString printable_text(const QString& value);

}  // namespace tandrel::history
