/*
 * Cleans and shortens the texts of a run before they are stored. bounded_run works on its own copy
 * and passes each text field to bounded_text with the limit for its kind.
 */
#include "history/run_text.h"

namespace tandrel::history {

QString bounded_text(const QString& text, int limit, bool free_text) {
    // A null text stays null instead of becoming an empty one.
    if (text.isNull()) return text;
    QString clean;
    clean.reserve(std::min<qsizetype>(text.size(), limit + 1));
    for (const QChar c : text) {
        if (c == QChar(0) || c == QChar(0xfeff)) continue;
        if (c.category() == QChar::Other_Control) {
            // A carriage return becomes a space even in free text; other control characters are
            // dropped.
            if (c == '\n' || c == '\t' || c == '\r')
                clean += free_text && c != '\r' ? c : QChar(' ');
            continue;
        }
        clean += c;
    }
    if (clean.size() <= limit) return clean;
    // Leaves room for the ellipsis: with a limit of 200, a text of 250 keeps 199 characters plus
    // "…". The limit must be at least 2, as the next line looks at clean[cut - 1].
    qsizetype cut = limit - 1;
    if (clean[cut - 1].isHighSurrogate()) --cut;  // never half a character
    return clean.left(cut) + QChar(0x2026);
}

Run bounded_run(Run run) {
    for (QString* name : {&run.run_uuid, &run.module_id, &run.registration_code, &run.module_type,
                          &run.station, &run.slot, &run.operator_login, &run.tool, &run.job,
                          &run.lot, &run.result, &run.failed_step, &run.app_version})
        *name = bounded_text(*name, NAME_CHARS);
    run.error_text = bounded_text(run.error_text, TEXT_CHARS, true);
    run.check_line = bounded_text(run.check_line, TEXT_CHARS, true);
    for (RunImage& image : run.images) {
        image.role = bounded_text(image.role, NAME_CHARS);
        image.file_name = bounded_text(image.file_name, TEXT_CHARS);
        image.sha256 = bounded_text(image.sha256, NAME_CHARS);
        image.source = bounded_text(image.source, TEXT_CHARS);
    }
    for (LogPurge& purge : run.purges) {
        purge.copy_path = bounded_text(purge.copy_path, TEXT_CHARS);
        purge.copy_sha256 = bounded_text(purge.copy_sha256, NAME_CHARS);
    }
    return run;
}

}  // namespace tandrel::history
