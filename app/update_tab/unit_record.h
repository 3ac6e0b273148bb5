#pragma once
// What the Update tab tells the user about one programming run: its console line and its
// verdict. The run's record in the history is the engine's (engine/records.h).
#include "history/run.h"

#include <QDateTime>
#include <QString>

#include <string>
#include <vector>

namespace tandrel::app {

struct ImageRecord {
    QString kind;  // "system image", "user application", "network information", "BLE firmware"
    QString path;
    qint64 size = -1;  // -1 when the file could not be read
    QString sha256;    // lower-case hex; empty when the file could not be read
};

struct UnitRecord {
    QString module_id;
    QString registration_code;
    std::vector<ImageRecord> images;
    QString network_info_source;  // download address, "file", or empty when none was programmed
    QDateTime started;
    qint64 duration_ms = 0;
    int retries = 0;
    // "programmed", "cancelled", "failed: <reason>", or, when a step after programming failed,
    // "programmed, purge failed" / "programmed, boot failed".
    QString result;
    QString failed_step;  // empty when every step went well: "programming", "purge", "boot", ...
    QString error;        // why that step failed
    // The log's safety copies taken before a purge in this run.
    std::vector<history::LogPurge> purges;

    bool passed() const { return failed_step.isEmpty() && result == QLatin1String("programmed"); }

    // One human-readable line for the activity console (ends with a line feed).
    QString console_text() const;
};

// The unit's verdict as the Update tab shows it, one item a line: PASS or FAIL with the module ID
// and registration code, the failed step and its reason, and the images by file name.
QString verdict_text(const UnitRecord& record);

// Size and SHA-256 of the file at `path` (read in pieces, any size).
ImageRecord describe_image(const QString& kind, const QString& path);

}  // namespace tandrel::app
