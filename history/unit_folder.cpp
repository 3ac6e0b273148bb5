/*
 * Works out where a unit's files live and finds the records kept in the older place. A module ID
 * becomes a folder name, that name is joined to the root, and a stamped file name is joined to
 * that folder. These functions only build or list paths and create nothing on disk.
 */
#include "history/unit_folder.h"

#include <QDir>
#include <QRegularExpression>
#include <QStandardPaths>

namespace tandrel::history {

QString units_root(const QString& data_root) {
    const QString base = data_root.isEmpty()
                             ? QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
                             : data_root;
    return QDir(base).filePath(QStringLiteral("units"));
}

QString unit_folder_name(const QString& module_id) {
    static const QRegularExpression unsafe(QStringLiteral("[^A-Za-z0-9_-]"));
    QString name = module_id.trimmed();
    // Characters are dropped, not replaced: "../A 1.2" becomes "A12".
    name.remove(unsafe);
    return name.isEmpty() ? QStringLiteral("unknown-unit") : name;
}

QString unit_folder(const QString& module_id, const QString& root) {
    return QDir(root).filePath(unit_folder_name(module_id));
}

QString purge_copy_path(const QString& module_id, const QDateTime& when, const QString& root) {
    // Converted to UTC before formatting, so a local clock change cannot repeat a stamp; with the
    // year first, name order is time order.
    const QString stamp = when.toUTC().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    return QDir(unit_folder(module_id, root))
        .filePath(QStringLiteral("log-before-purge-%1.bin").arg(stamp));
}

QString old_unit_records_folder() {
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    // XDG base directories must be absolute; a relative value is ignored.
    if (base.isEmpty() || QDir::isRelativePath(base)) base = QDir::homePath() + "/.local/state";
    return base + QStringLiteral("/tandrel");
}

QStringList old_unit_record_files(const QString& folder) {
    const QDir dir(folder);
    QStringList files;
    // entryList returns bare names, so each is joined to the folder again.
    for (const QString& name :
         dir.entryList({QStringLiteral("unit-*.jsonl")}, QDir::Files | QDir::Readable, QDir::Name))
        files.append(dir.filePath(name));
    return files;
}

}  // namespace tandrel::history
