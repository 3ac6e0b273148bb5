#pragma once
// One programming run as the history keeps it: the unit, the images that went in, the outcome.
#include <QDateTime>
#include <QString>

#include <vector>

namespace tandrel::history {

struct RunImage {
    QString role;       // "system image", "user application", "network information", ...
    QString file_name;  // path as the tool saw it
    qint64 size = -1;   // -1 when the file could not be read
    QString sha256;     // lower-case hex; empty when the file could not be read
    QString source;     // where it came from: download address, "file", ...
};

struct LogPurge {
    QString copy_path;    // the safety copy of the log taken before the purge
    QString copy_sha256;
};

struct Run {
    QString run_uuid;  // without braces; filled in by the store when empty
    QString module_id;
    QString registration_code;
    QString module_type;
    QString station;   // host name of the computer
    QString slot;      // station slot, the USB location ("1-1.4"); empty for a single bench
    QString operator_login;
    QString tool;      // "tandrel", "updater", "ble_update", "tandrel-station"
    QString job;
    QString lot;        // the job's lot; empty when it names none
    QDateTime started;  // UTC
    QDateTime ended;    // UTC
    QString result;     // "pass", "fail" or "cancelled"
    QString failed_step;
    QString error_text;
    int retries = 0;
    qint64 duration_ms = 0;
    // The booted application's line that passed the job's check, and its "version" group;
    // empty when the job had no check (and in runs stored before checks existed).
    QString check_line;
    QString app_version;
    std::vector<RunImage> images;
    std::vector<LogPurge> purges;
};

// The short form used in lists.
struct RunSummary {
    QString run_uuid;
    QString module_id;
    QString registration_code;
    QString station;
    QString slot;
    QString tool;
    QString lot;
    QDateTime started;
    QString result;
    qint64 duration_ms = 0;
    QString error_text;
};

struct RunFilter {
    QString unit;  // module ID or registration code, exact
    QDateTime since;
    QDateTime until;  // exclusive
    QString result;
    QString station;
    QString lot;  // exact
};

// The runs a report covers; empty fields select everything.
struct ReportFilter {
    QDateTime since;
    QDateTime until;  // exclusive
    QString lot;
    QString station;
};

// One hour's or one day's units, by when each unit's first run of the window started.
struct YieldBucket {
    QString period;         // "2026-12-01T08" (hour, UTC) or "2026-12-01" (day)
    qint64 units = 0;       // units whose first run of the window started in the period
    qint64 first_pass = 0;  // of them, units whose first run passed
    qint64 final_pass = 0;  // of them, units whose last run of the window passed
    qint64 runs = 0;        // those units' runs in the window
};

struct StepFailures {
    QString step;
    qint64 failures = 0;
};

struct PlaceFailures {
    QString station;
    QString slot;  // empty in the per-station figures
    qint64 runs = 0;
    qint64 failures = 0;
};

// The line's figures over pass and fail runs (a cancelled run says nothing about the unit).
struct Report {
    std::vector<YieldBucket> hours;  // oldest first
    std::vector<YieldBucket> days;
    YieldBucket total;
    std::vector<StepFailures> steps;         // largest first
    std::vector<PlaceFailures> per_slot;     // by station, then slot
    std::vector<PlaceFailures> per_station;  // by station
};

// Where a page ended: the next page starts after it (newest first).
struct PageCursor {
    QString started;  // stored text form
    QString run_uuid;
    bool valid() const { return !run_uuid.isEmpty(); }
};

// UTC text with milliseconds, the form every time is stored in (sorts as it reads).
QString time_text(const QDateTime& time);
QDateTime time_from_text(const QString& text);

}  // namespace tandrel::history
