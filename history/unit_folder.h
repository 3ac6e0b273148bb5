#pragma once
// Where files kept for one unit live on this computer. Every tool (window, station) puts them in
// one folder per module ID under one root:
//
//   <AppLocalData>/units/<module ID>/log-before-purge-<yyyyMMdd-HHmmss-zzz UTC>.bin
//
// <AppLocalData> is Qt's AppLocalDataLocation: ~/.local/share/Zentrik/Tandrel on Linux
// ($XDG_DATA_HOME when set). Earlier versions also appended each run to
// unit-<module ID>.jsonl beside the activity log ($XDG_STATE_HOME/tandrel, else
// ~/.local/state/tandrel); nothing writes there any more, but those records are still found and
// imported into the history.
#include <QDateTime>
#include <QString>
#include <QStringList>

namespace tandrel::history {

// <data_root>/units, with <AppLocalData> for an empty data_root.
QString units_root(const QString& data_root = {});

// A module ID as a folder name: trimmed, only ASCII letters, digits, '-' and '_' kept, so no ID
// can climb out of the root; "unknown-unit" when nothing is left.
QString unit_folder_name(const QString& module_id);

// <root>/<unit_folder_name(module_id)>.
QString unit_folder(const QString& module_id, const QString& root = units_root());

// Where the log read from a unit is kept before it is purged, stamped with `when` in UTC to the
// millisecond so two purges never share a file.
QString purge_copy_path(const QString& module_id, const QDateTime& when,
                        const QString& root = units_root());

// The folder earlier versions wrote unit-<module ID>.jsonl records to.
QString old_unit_records_folder();

// The unit-*.jsonl records in `folder`, full paths sorted by name; none for a missing folder.
QStringList old_unit_record_files(const QString& folder = old_unit_records_folder());

}  // namespace tandrel::history
