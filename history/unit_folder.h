#pragma once
// Files earlier versions kept for a unit. The unit folder of a module ID itself (where the log
// kept before a purge goes) is plain C++ shared with the Windows tools: common/unit_folder.h.
// Earlier versions also appended each run to unit-<module ID>.jsonl beside the activity log
// ($XDG_STATE_HOME/tandrel, else ~/.local/state/tandrel); nothing writes there any more, but those
// records are still found and imported into the history.
#include <QString>
#include <QStringList>

namespace tandrel::history {

// The folder earlier versions wrote unit-<module ID>.jsonl records to.
QString old_unit_records_folder();

// The unit-*.jsonl records in `folder`, full paths sorted by name; none for a missing folder.
QStringList old_unit_record_files(const QString& folder = old_unit_records_folder());

}  // namespace tandrel::history
