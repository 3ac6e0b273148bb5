/*
 * Turns the outcome of one unit's update into a JSON line, a console sentence, a short verdict and
 * a history run. Digests taken by describe_image travel in the record's images, and the other
 * functions only read the record. It can be stored in two independent ways: append_unit_record
 * adds the JSON line to a file per module, while record_unit_run converts it with to_history_run
 * for the local history. Both throw std::runtime_error when storing fails, so a caller that must
 * go on has to catch it.
 */
#include "app/unit_record.h"

#include "history/database_address.h"
#include "history/history_error.h"
#include "history/history_sync.h"

#include <QCryptographicHash>
#include <QSysInfo>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace tandrel::app {

// A file that cannot be opened or read still gives an entry, with size -1 and no digest, which
// console_text prints as unreadable. The hash reads from the open file itself, so a large image is
// not held in memory whole.
ImageRecord describe_image(const QString& kind, const QString& path) {
    ImageRecord image{kind, path, -1, {}};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return image;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file)) return image;
    image.size = file.size();
    image.sha256 = QString::fromLatin1(hash.result().toHex());
    return image;
}

// Keys come out in the order they are assigned, because ordered_json keeps insertion order. The
// dump has no indentation and escapes line breaks inside strings, so one record is one line.
std::string UnitRecord::to_json_line() const {
    nlohmann::ordered_json json;
    json["module_id"] = module_id.toStdString();
    json["registration_code"] = registration_code.toStdString();
    json["started"] = started.toString(Qt::ISODateWithMs).toStdString();
    json["images"] = nlohmann::ordered_json::array();
    for (const ImageRecord& image : images) {
        nlohmann::ordered_json entry;
        entry["kind"] = image.kind.toStdString();
        entry["path"] = image.path.toStdString();
        entry["size"] = image.size;
        entry["sha256"] = image.sha256.toStdString();
        json["images"].push_back(entry);
    }
    json["network_info_source"] = network_info_source.toStdString();
    json["duration_s"] = double(duration_ms) / 1000.0;
    json["retries"] = retries;
    json["result"] = result.toStdString();
    // These two keys are missing when empty, whereas failed_step and error are written even as
    // empty strings.
    if (!slot.isEmpty()) json["slot"] = slot.toStdString();
    if (!host.isEmpty()) json["host"] = host.toStdString();
    json["failed_step"] = failed_step.toStdString();
    json["error"] = error.toStdString();
    // Replace rather than throw on text that is not valid UTF-8 (a path from an odd file system).
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

QString UnitRecord::console_text() const {
    QStringList parts;
    for (const ImageRecord& image : images)
        parts << QString("%1 %2 (%3 bytes, SHA-256 %4)")
                     .arg(image.kind, image.path)
                     .arg(image.size)
                     .arg(image.sha256.isEmpty() ? QString("unreadable") : image.sha256);
    // The step and error are added unless the result already contains the error text: "failed:
    // timeout" with error "timeout" stays as it is, while "programmed, purge failed" becomes
    // "programmed, purge failed (purge: timeout)".
    QString outcome = result;
    if (!failed_step.isEmpty() && !error.isEmpty() && !result.contains(error))
        outcome += QString(" (%1: %2)").arg(failed_step, error);
    // The first arg call fills %1 to %3 together and each later one the lowest marker left, so the
    // calls must keep this order. 12340 ms prints as 12.3 s.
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
        const QString step = record.failed_step.isEmpty() ? QString("update") : record.failed_step;
        lines << QString("Failed step: %1 (%2)")
                     .arg(step, record.error.isEmpty() ? record.result : record.error);
    }
    QStringList names;
    for (const ImageRecord& image : record.images)
        names << QString("%1 (%2)").arg(QFileInfo(image.path).fileName(), image.kind);
    if (!names.isEmpty())
        lines << (record.passed() ? QString("Programmed: ") : QString("Images: ")) +
                     names.join(", ");
    return lines.join('\n');
}

// Everything but ASCII letters, digits, '-' and '_' becomes '_', so a module id cannot bring a
// path separator into the file name: "AB:12/3" gives unit-AB_12_3.jsonl. Units with an empty id
// share unit-unknown.jsonl.
QString unit_record_path(const QString& folder, const QString& module_id) {
    QString name;
    for (QChar c : module_id)
        name +=
            (c.isLetterOrNumber() && c.unicode() < 128) || c == '-' || c == '_' ? c : QChar('_');
    if (name.isEmpty()) name = "unknown";
    return QDir(folder).filePath("unit-" + name + ".jsonl");
}

history::Run to_history_run(const UnitRecord& record, const QString& tool) {
    history::Run run;
    run.module_id = record.module_id;
    run.registration_code = record.registration_code;
    run.station = record.host.isEmpty() ? QSysInfo::machineHostName() : record.host;
    run.operator_login = qEnvironmentVariable("USER", qEnvironmentVariable("LOGNAME"));
    run.tool = tool;
    run.started = record.started.toUTC();
    run.ended = run.started.addMSecs(record.duration_ms);
    run.duration_ms = record.duration_ms;
    run.retries = record.retries;
    // The match is exact, so "programmed, purge failed" does not count as a pass and falls through
    // to fail. Step and error text are filled only there; "failed: no reply" without a separate
    // error loses its eight-character prefix and is stored as "no reply".
    if (record.result == "programmed") {
        run.result = "pass";
    } else if (record.result == "cancelled") {
        run.result = "cancelled";
    } else {
        run.result = "fail";
        run.failed_step = record.failed_step;
        // "programmed, purge failed" keeps saying that the images did go in.
        if (record.result.startsWith("programmed, "))
            run.error_text = record.error.isEmpty() ? record.result
                                                    : record.result + ": " + record.error;
        else if (!record.error.isEmpty())
            run.error_text = record.error;
        else
            run.error_text =
                record.result.startsWith("failed: ") ? record.result.mid(8) : record.result;
    }
    for (const ImageRecord& image : record.images)
        run.images.push_back(history::RunImage{
            image.kind, image.path, image.size, image.sha256,
            image.kind == "network information" && !record.network_info_source.isEmpty()
                ? record.network_info_source
                : QString("file")});
    return run;
}

// The run goes to the local history whether or not a server is set up; to_server only passes on
// which case holds. A non-empty message from the history is taken as a failure and thrown.
void record_unit_run(const UnitRecord& record, const QString& tool) {
    bool to_server = false;
    try {
        to_server = history::configured_server().has_value();
    } catch (const history::HistoryError&) {
        // A wrong address is reported where the server is used; the run still waits here for it.
        to_server = true;
    }
    history::Run run = to_history_run(record, tool);
    const QString message = history::record_locally(history::default_local_path(), run, to_server);
    if (!message.isEmpty()) throw std::runtime_error(message.toStdString());
}

void append_unit_record(const QString& folder, const UnitRecord& record) {
    if (!QDir().mkpath(folder))
        throw std::runtime_error(QString("Cannot create %1").arg(folder).toStdString());
    QFile file(unit_record_path(folder, record.module_id));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        throw std::runtime_error(
            QString("Cannot write %1: %2").arg(file.fileName(), file.errorString()).toStdString());
    const QByteArray line = QByteArray::fromStdString(record.to_json_line()) + "\n";
    // QFile buffers writes, so a full disk may show only at the flush; without it the record could
    // be lost with no error raised.
    if (file.write(line) != line.size() || !file.flush())
        throw std::runtime_error(
            QString("Cannot write %1: %2").arg(file.fileName(), file.errorString()).toStdString());
}

}  // namespace tandrel::app
