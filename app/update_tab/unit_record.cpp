#include "app/update_tab/unit_record.h"

#include "history/history_sync.h"

#include <QFileInfo>

namespace tandrel::app {

ImageRecord describe_image(const QString& kind, const QString& path) {
    const history::RunImage image = history::describe_file(kind, path);
    return ImageRecord{kind, path, image.size, image.sha256};
}

QString UnitRecord::console_text() const {
    QStringList parts;
    for (const ImageRecord& image : images)
        parts << QString("%1 %2 (%3 bytes, SHA-256 %4)")
                     .arg(image.kind, image.path)
                     .arg(image.size)
                     .arg(image.sha256.isEmpty() ? QString("unreadable") : image.sha256);
    // The error is not said twice: a result that already quotes it, such as "failed: timeout", is
    // left alone.
    QString outcome = result;
    if (!failed_step.isEmpty() && !error.isEmpty() && !result.contains(error))
        outcome += QString(" (%1: %2)").arg(failed_step, error);
    // Empty ids read "unknown", and the network information source is named only when it is
    // neither empty nor "file".
    return QString("Unit %1 (registration code %2): %3 in %4 s, %5 retries; %6%7\n")
        .arg(module_id.isEmpty() ? QString("unknown") : module_id,
             registration_code.isEmpty() ? QString("unknown") : registration_code, outcome)
        .arg(double(duration_ms) / 1000.0, 0, 'f', 1)
        .arg(retries)
        .arg(parts.join("; "))
        .arg(network_info_source.isEmpty() || network_info_source == "file"
                 ? QString()
                 : QString("; network information from ") + network_info_source);
}

QString verdict_text(const UnitRecord& record) {
    QStringList lines;
    lines << QString("%1  Unit %2, registration code %3")
                 .arg(record.passed() ? QString("PASS") : QString("FAIL"),
                      record.module_id.isEmpty() ? QString("unknown") : record.module_id,
                      record.registration_code.isEmpty() ? QString("unknown")
                                                         : record.registration_code);
    if (!record.passed()) {
        // An unnamed step is shown as "update", and the result stands in for a missing error.
        const QString step = record.failed_step.isEmpty() ? QString("update") : record.failed_step;
        lines << QString("Failed step: %1 (%2)")
                     .arg(step, record.error.isEmpty() ? record.result : record.error);
    }
    QStringList names;
    for (const ImageRecord& image : record.images)
        names << QString("%1 (%2)").arg(QFileInfo(image.path).fileName(), image.kind);
    // Only a pass claims that the images were programmed; a record without images gets no such
    // line.
    if (!names.isEmpty())
        lines << (record.passed() ? QString("Programmed: ") : QString("Images: ")) +
                     names.join(", ");
    return lines.join('\n');
}

}  // namespace tandrel::app
