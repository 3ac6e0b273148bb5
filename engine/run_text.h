#pragma once
// What people are told about one run besides describe_failure()'s one line: the verdict banner,
// the console line, and the box of a failed run (what failed, how far it got, what to do next),
// for the window's Update Device and its log steps. The record in the history is build_run's.
#include <QDateTime>
#include <QString>

#include <vector>

#include "engine/events.h"
#include "history/run.h"

namespace tandrel::engine {

// An image as the user chose it (or as it went in), with its size and SHA-256.
struct ShownImage {
    QString kind;  // "system image", "user application", "network information", "BLE firmware"
    QString path;
    qint64 size = -1;  // -1 when the file could not be read
    QString sha256;    // lower-case hex; empty when the file could not be read
};

// Size and SHA-256 of the file at `path` (read in pieces, any size).
ShownImage describe_image(const QString& kind, const QString& path);

// The user's words for the steps of a window's run.
inline constexpr const char* RUN_STEP_PROGRAMMING = "programming";
inline constexpr const char* RUN_STEP_PURGE = "purge";
inline constexpr const char* RUN_STEP_BOOT = "boot";
inline constexpr const char* RUN_STEP_NETWORK_INFO = "network information download";

// One run as the window tells it.
struct RunSummary {
    QString module_id;
    QString registration_code;
    std::vector<ShownImage> images;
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

// A run as the window tells it, from its RESULT event alone: the images as they went in, the
// step in the user's words (RUN_STEP_*), the reason in describe_failure's words ("stopped by
// the user" for a stop).
RunSummary run_summary(const Event& result);

// The verdict, one item a line: PASS or FAIL with the module ID and registration code, the failed
// step and its reason, and the images by file name.
QString verdict_text(const RunSummary& run);

// How far a failed run got.
struct RunProgress {
    bool programmed = false;         // every image went in; a step after them failed
    QString failed_step;             // the user's word for it (RUN_STEP_*)
    std::vector<ShownImage> images;  // as chosen
    int images_total = 0, images_started = 0;
    QString image;  // the one going in
    quint64 image_sent = 0;
    qint64 image_size = 0;
};
QString how_far_text(const RunProgress& progress);
// How far the run of a failed RESULT got; `images_total`: the images (merged segments each) the
// run was to program.
RunProgress run_progress(const Event& result, int images_total);
// What to do after a run failed at `failed_step` (`ble`: a BLE adapter's update).
QString what_next_text(const QString& failed_step, bool ble);
// The same for a failed download of the latest network information, before any image.
QString download_failed_how_far_text();
QString download_failed_next_text();
// The same for a log load or purge asked of a connected module.
QString log_step_how_far_text(bool purge);
QString log_step_next_text(bool purge);

// The failure box: which unit, what failed and why, how far it got, what to do next.
QString unit_failure_text(const RunSummary& run, const QString& how_far, const QString& next);

}  // namespace tandrel::engine
