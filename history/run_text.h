#pragma once
// The text a run may carry: what a device or a file gave is kept as far as a database can hold it.
// No NUL or other control characters (a NUL cut the servers' statements), and bounded lengths (a
// 2.9 kB registration code exceeded the server's index row size and blocked the queue behind it).
#include "history/run.h"

namespace tandrel::history {

// Characters kept of a name-like field (unit, station, slot, tool, ...): these are indexed.
inline constexpr int NAME_CHARS = 200;
// Characters kept of free text (error text, file names, addresses).
inline constexpr int TEXT_CHARS = 4000;

// `text` without control characters (line breaks and tabs become spaces in names; free text keeps
// them), cut to `limit` characters with "…" at the end when longer.
QString bounded_text(const QString& text, int limit, bool free_text = false);

// The run with every text field bounded and cleaned as above.
Run bounded_run(Run run);

}  // namespace tandrel::history
