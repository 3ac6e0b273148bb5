#include "history/unit_folder.h"

#include <QDir>

namespace tandrel::history {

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
