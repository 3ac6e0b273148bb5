/*
 * Turns a RESULT event into the words people read about a run. run_summary and run_progress reduce
 * the event to plain values, and the text functions build the console line, the verdict, and the
 * parts of the failure box from those. The user's word for the failed step links them: it is set
 * from the engine's step here and compared again when the advice is chosen. Whether the failure
 * came before or after the last image decides most of the wording.
 */
#include "engine/run_text.h"

#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <chrono>

#include "history/history_sync.h"

namespace tandrel::engine {

namespace {

QString or_unknown(const QString& text) {
    return text.isEmpty() ? QStringLiteral("unknown") : text;
}

QString file_name(const QString& path) {
    return QFileInfo(path).fileName();
}

}  // namespace

ShownImage describe_image(const QString& kind, const QString& path) {
    const history::RunImage image = history::describe_file(kind, path);
    return ShownImage{kind, path, image.size, image.sha256};
}

QString RunSummary::console_text() const {
    QStringList parts;
    for (const ShownImage& image : images)
        parts << QString("%1 %2 (%3 bytes, SHA-256 %4)")
                     .arg(image.kind, image.path)
                     .arg(image.size)
                     .arg(image.sha256.isEmpty() ? QString("unreadable") : image.sha256);
    // The bracket is added only when the result does not already hold the reason. "failed: no
    // reply" stays as it is, while "programmed, boot failed" with the error "no reply" becomes
    // "programmed, boot failed (boot: no reply)".
    QString outcome = result;
    if (!failed_step.isEmpty() && !error.isEmpty() && !result.contains(error))
        outcome += QString(" (%1: %2)").arg(failed_step, error);
    // The duration is shown in seconds with one decimal, so 12340 ms reads "12.3 s". The source of
    // the network information is named only for a download; an empty source or "file" adds
    // nothing.
    return QString("Unit %1 (registration code %2): %3 in %4 s, %5 retries; %6%7\n")
        .arg(or_unknown(module_id), or_unknown(registration_code), outcome)
        .arg(double(duration_ms) / 1000.0, 0, 'f', 1)
        .arg(retries)
        .arg(parts.join("; "))
        .arg(network_info_source.isEmpty() || network_info_source == "file"
                 ? QString()
                 : QString("; network information from ") + network_info_source);
}

namespace {

// Steps without a case of their own, such as opening the port or reading the IDs, are told as
// programming, because to the user they are part of it.
QString step_word(Step step) {
    switch (step) {
        case Step::PURGE:
            return QLatin1String(RUN_STEP_PURGE);
        case Step::BOOT:
            return QLatin1String(RUN_STEP_BOOT);
        case Step::NETWORK_INFO_DOWNLOAD:
            return QLatin1String(RUN_STEP_NETWORK_INFO);
        default:
            return QLatin1String(RUN_STEP_PROGRAMMING);
    }
}

// A failure in one of these steps leaves a unit that has its images, so it reads "programmed,
// purge failed" and not "failed: ...".
bool after_images(Step step) {
    return step == Step::PURGE || step == Step::BOOT;
}

// With no time spec given, Qt makes this a local time, unlike build_run, which stores the same
// moment in UTC.
QDateTime date_time(std::chrono::system_clock::time_point time) {
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

}  // namespace

RunSummary run_summary(const Event& result) {
    RunSummary s;
    s.module_id = QString::fromStdString(result.module_id);
    s.registration_code = QString::fromStdString(result.registration_code);
    s.started = date_time(result.started);
    s.duration_ms = std::max<qint64>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(result.ended - result.started)
               .count());
    s.retries = result.retries;
    for (const SentImage& image : result.images) {
        s.images.push_back(ShownImage{QLatin1String(role_name(image.role)),
                                      QString::fromStdString(image.name), qint64(image.size),
                                      QString::fromStdString(image.sha256)});
        // Should several such images have gone in, the source of the last one is kept.
        if (image.role == ImageRole::NETWORK_INFO)
            s.network_info_source = QString::fromStdString(image.source);
    }
    if (result.purge_copy)
        s.purges.push_back(history::LogPurge{QString::fromStdString(result.purge_copy->path),
                                             QString::fromStdString(result.purge_copy->sha256)});
    // Success is judged by the missing failure, not by the event's result value. The failed step
    // and error stay empty here, which RunSummary::passed() relies on.
    if (!result.failure) {
        s.result = QStringLiteral("programmed");
        return s;
    }
    const Failure& failure = *result.failure;
    s.failed_step = step_word(failure.step);
    const bool programmed = after_images(failure.step);
    if (failure.kind == FailureKind::CANCELLED) {
        s.error = QStringLiteral("stopped by the user");
        s.result = programmed ? QString("programmed, %1 cancelled").arg(s.failed_step)
                              : QStringLiteral("cancelled");
    } else {
        // The reason is also part of the result unless the images were already in; console_text
        // checks for that so as not to say it twice.
        s.error = QString::fromStdString(describe_failure(failure));
        s.result = programmed ? QString("programmed, %1 failed").arg(s.failed_step)
                              : QStringLiteral("failed: ") + s.error;
    }
    return s;
}

// Meant for a failed RESULT: without a failure, the step the event was at would be given as the
// failed one.
RunProgress run_progress(const Event& result, int images_total) {
    RunProgress p;
    const Step step = result.failure ? result.failure->step : result.step;
    p.programmed = after_images(step);
    p.failed_step = step_word(step);
    p.images = run_summary(result).images;
    const bool in_image = result.failure && result.failure->role;
    p.images_total = images_total;
    // The event lists an image only once it went in completely, so the one that failed is added.
    // With two images listed and a failure in the third, this gives 3; a failure that names no
    // image adds nothing.
    p.images_started = int(result.images.size()) + (in_image ? 1 : 0);
    if (in_image) {
        p.image = QString::fromStdString(result.image_name);
        p.image_sent = result.done;
        // For a module image this total is the size rounded up to whole 128-byte blocks by
        // Unit::program, so it can be larger than the file: 1000 bytes show as 1024.
        p.image_size = qint64(result.total);
    }
    return p;
}

// There are just two verdicts, so a cancelled run reads FAIL as well, with "stopped by the user"
// as its reason.
QString verdict_text(const RunSummary& run) {
    QStringList lines;
    lines << QString("%1  Unit %2, registration code %3")
                 .arg(run.passed() ? QString("PASS") : QString("FAIL"), or_unknown(run.module_id),
                      or_unknown(run.registration_code));
    if (!run.passed()) {
        // A summary that did not pass may lack a step or an error; "update" and the result text
        // then fill the gaps, so the line has no empty parts.
        const QString step = run.failed_step.isEmpty() ? QString("update") : run.failed_step;
        lines << QString("Failed step: %1 (%2)")
                     .arg(step, run.error.isEmpty() ? run.result : run.error);
    }
    QStringList names;
    for (const ShownImage& image : run.images)
        names << QString("%1 (%2)").arg(file_name(image.path), image.kind);
    if (!names.isEmpty())
        lines << (run.passed() ? QString("Programmed: ") : QString("Images: ")) + names.join(", ");
    return lines.join('\n');
}

// The case of a programmed unit must come first, as no image was under way then and there is no
// byte count to tell. For the second of three images the text ends like "256 of 1024 bytes sent
// (image 2 of 3; the ones before it were programmed)."; with a single image the bracket is left
// out.
QString how_far_text(const RunProgress& p) {
    if (p.programmed) {
        QStringList names;
        for (const ShownImage& image : p.images) names << file_name(image.path);
        return QStringLiteral("Every image was programmed (%1); the %2 did not finish.")
            .arg(names.join(", "), p.failed_step);
    }
    if (p.images_started == 0)
        return QStringLiteral("No image had started: nothing was sent to the unit.");
    QString how_far = QStringLiteral("%1: %2 of %3 bytes sent")
                          .arg(file_name(p.image))
                          .arg(p.image_sent)
                          .arg(p.image_size);
    if (p.images_total > 1)
        how_far += QStringLiteral(" (image %1 of %2").arg(p.images_started).arg(p.images_total) +
                   (p.images_started > 1 ? QStringLiteral("; the ones before it were programmed)")
                                         : QStringLiteral(")"));
    return how_far + QStringLiteral(".");
}

// After a failed purge or boot the unit has its images, so the advice is to finish that step and
// not to program again. The kind of device matters only for the remaining cases, which start over
// from the first image.
QString what_next_text(const QString& failed_step, bool ble) {
    if (failed_step == QLatin1String(RUN_STEP_PURGE))
        return QStringLiteral(
            "The unit is programmed and its log is still on it. Purge it from the "
            "Device Logs tab (Options, Purge Device Log) once it is connected.");
    if (failed_step == QLatin1String(RUN_STEP_BOOT))
        return QStringLiteral(
            "The unit is programmed. Connect it again and press Boot Device on "
            "the Device Output tab, or reset it.");
    if (ble)
        return QStringLiteral(
            "Unplug the device and plug it in again, connect to its BLE adapter "
            "and press Update Device to program it again from the start.");
    return QStringLiteral(
        "Connect the unit again (plug it back in if it was unplugged) and "
        "press Update Device to program it again from the start. If it "
        "fails the same way again, check the chosen images.");
}

// A fixed text suffices, since the download comes before the first image and there is no progress
// to count.
QString download_failed_how_far_text() {
    return QStringLiteral("Nothing was programmed: the update stops before the first image.");
}

QString download_failed_next_text() {
    return QStringLiteral(
        "Check the network connection and the server address in the settings, or "
        "choose \"Manual\" and a network-information file of your own; then "
        "press Update Device again.");
}

// A purge that was not confirmed may still have happened, so the text claims no more than the
// missing confirmation.
QString log_step_how_far_text(bool purge) {
    return purge ? QStringLiteral("The module was asked to purge its log; it did not confirm.")
                 : QStringLiteral("The log was being read from the module; it was not loaded.");
}

QString log_step_next_text(bool purge) {
    return purge ? QStringLiteral(
                       "Purge the log again from the Device Logs tab (connect the unit "
                       "again first if it was unplugged); the copy kept before the "
                       "purge stays where the console says.")
                 : QStringLiteral(
                       "Choose Load From Device on the Device Logs tab again (connect "
                       "the unit again first if it was unplugged); the log is also "
                       "read at every connect.");
}

// The six values go in through one arg() call, which replaces the markers together; a "%2" inside
// an error text is therefore not taken for a marker. The failed step is used as it is, so the run
// must be one that has it set.
QString unit_failure_text(const RunSummary& run, const QString& how_far, const QString& next) {
    return QStringLiteral(
               "Unit %1 (registration code %2): the %3 failed.\n\nReason: %4\n\nHow far it "
               "got: %5\n\nWhat to do next: %6")
        .arg(or_unknown(run.module_id), or_unknown(run.registration_code), run.failed_step,
             run.error, how_far, next);
}

}  // namespace tandrel::engine
