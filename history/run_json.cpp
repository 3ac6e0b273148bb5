/*
 * Turns runs into one-line JSON objects and back, and appends such lines to files. Reading goes
 * line by line: each line is parsed and handed to run_from_json, which takes a line without a
 * run_uuid as the old per-unit form and maps its members to today's fields. The converters report
 * a bad value by throwing, and read_run_lines turns that into one skipped line whose raw bytes are
 * kept. Appending depends on every line being complete, so append_run_line first removes an
 * unfinished tail, and both append functions cut the file back when a write fails.
 */
#include "history/run_json.h"

#include "history/history_error.h"

#include <QFile>

#include <algorithm>
#include <QSysInfo>
#include <QUuid>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>

namespace tandrel::history {

namespace {

// Fixed, so the UUID of an imported line is the same on every computer and every import.
const QUuid IMPORT_NAMESPACE("{6f1c2a52-4c1e-4a59-9d55-2f6d9a1e7b30}");

// A member that is missing, null or of another type gives an empty text, so a wrong text member
// does not cost the whole line.
QString str(const nlohmann::json& json, const char* key) {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return {};
    return QString::fromStdString(it->get<std::string>());
}

// What a run can hold: a run takes minutes, an image a few MiB, and the tools retry a handful of
// times. A number outside these is a damaged or foreign line, refused rather than stored wrapped.
constexpr qint64 MAX_DURATION_MS = qint64{31} * 24 * 3600 * 1000;
constexpr qint64 MAX_IMAGE_SIZE = qint64{1} << 40;
// Fits an int, so the int() casts around the retry counts lose nothing.
constexpr qint64 MAX_RETRIES = 1'000'000;

// The exception ends the conversion of the whole line; read_run_lines catches it and sets that
// line aside.
[[noreturn]] void out_of_range(const char* key, qint64 low, qint64 high) {
    throw std::runtime_error(QString("\"%1\" is not a whole number from %2 to %3")
                                 .arg(key)
                                 .arg(low)
                                 .arg(high)
                                 .toStdString());
}

// A whole number within [low, high]; `fallback` when the member is missing or not a number.
qint64 integer(const nlohmann::json& json, const char* key, qint64 low, qint64 high,
               qint64 fallback) {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_number()) return fallback;
    // The parser stores non-negative whole numbers as unsigned. Comparing them unsigned refuses
    // 2^63 and above, which would turn negative in a qint64. `low` needs no test here, since
    // callers pass 0 or -1.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(high)) out_of_range(key, low, high);
        return static_cast<qint64>(v);
    }
    if (it->is_number_integer()) {
        // Negative numbers come this way: a size of -1 is accepted, a retry count of -1 is
        // refused.
        const auto v = it->get<std::int64_t>();
        if (v < low || v > high) out_of_range(key, low, high);
        return v;
    }
    // A float converts only when it is whole and in range (anything else is undefined).
    const double v = it->get<double>();
    // Written as a negated test so that a NaN, which fails both comparisons, is refused too. 3.0
    // passes as 3; 2.5 is refused.
    if (!(v >= static_cast<double>(low) && v <= static_cast<double>(high)) || v != std::trunc(v))
        out_of_range(key, low, high);
    return static_cast<qint64>(v);
}

// The old lines' duration in seconds, as milliseconds.
qint64 duration_ms_of(const nlohmann::json& json) {
    const auto it = json.find("duration_s");
    if (it == json.end() || !it->is_number()) return 0;
    const double seconds = it->get<double>();
    // The added half makes the cast below round to the nearest millisecond: 12.3456 s gives
    // 12346.1, stored as 12346.
    const double ms = seconds * 1000.0 + 0.5;
    // The range is tested before the cast, because converting a double that does not fit the
    // integer type is undefined.
    if (!(ms >= 0 && ms <= static_cast<double>(MAX_DURATION_MS)))
        throw std::runtime_error(QString("\"duration_s\" is not a number of seconds from 0 to %1")
                                     .arg(MAX_DURATION_MS / 1000)
                                     .toStdString());
    return static_cast<qint64>(ms);
}

// A slot is the USB location text; a number is taken as its text.
QString slot_text(const nlohmann::json& json) {
    const auto it = json.find("slot");
    if (it == json.end()) return {};
    if (it->is_string()) return QString::fromStdString(it->get<std::string>());
    // Asked before is_number_integer, which is true for unsigned numbers as well; the other order
    // would read large ones as signed.
    if (it->is_number_unsigned()) return QString::number(it->get<std::uint64_t>());
    if (it->is_number_integer()) return QString::number(it->get<qint64>());
    return {};
}

// `line` is the trimmed text the JSON came from; it is needed only for the UUID of an old line.
// Numbers out of range throw, and missing ones take their fallback.
Run run_from_json(const nlohmann::json& json, const QByteArray& line) {
    Run run;
    run.module_id = str(json, "module_id");
    run.registration_code = str(json, "registration_code");
    run.module_type = str(json, "module_type");
    run.started = QDateTime::fromString(str(json, "started"), Qt::ISODateWithMs).toUTC();
    // The start time is the one member a line cannot do without; the others fall back to empty or
    // default values.
    if (!run.started.isValid()) throw std::runtime_error("no valid \"started\" time");
    // Whether a UUID is present decides which of the two forms the rest of the line is read as.
    run.run_uuid = str(json, "run_uuid");
    if (run.run_uuid.isEmpty()) {
        // A line of the old per-unit form.
        run.run_uuid = QUuid::createUuidV5(IMPORT_NAMESPACE, line).toString(QUuid::WithoutBraces);
        // The station added its slot and host name to these lines.
        run.station = str(json, "host");
        // Lines without a host get the name of the computer doing the import. The UUID does not
        // depend on it, so it stays the same elsewhere.
        if (run.station.isEmpty()) run.station = QSysInfo::machineHostName();
        run.slot = str(json, "slot");
        run.tool = run.slot.isEmpty() ? "tandrel" : "tandrel-station";
        run.duration_ms = duration_ms_of(json);
        run.retries = int(integer(json, "retries", 0, MAX_RETRIES, 0));
        // The end is worked out from the duration: a start at 08:00:00.000 with 12346 ms ends at
        // 08:00:12.346.
        run.ended = run.started.addMSecs(run.duration_ms);
        const QString result = str(json, "result");
        // Anything other than these two words counts as a failure. "failed: no answer" leaves "no
        // answer" as the error text, the prefix being 8 characters long; other texts are kept
        // whole.
        if (result == "programmed") run.result = "pass";
        else if (result == "cancelled") run.result = "cancelled";
        else {
            run.result = "fail";
            run.error_text = result.startsWith("failed: ") ? result.mid(8) : result;
        }
        const QString network_source = str(json, "network_info_source");
        if (json.contains("images") && json["images"].is_array())
            for (const auto& image : json["images"]) {
                RunImage entry{str(image, "kind"), str(image, "path"),
                               integer(image, "size", -1, MAX_IMAGE_SIZE, -1), str(image, "sha256"),
                               "file"};
                // Old lines name the origin of the network information once per run, outside the
                // image list, so it replaces "file" for that image only.
                if (entry.role == "network information" && !network_source.isEmpty())
                    entry.source = network_source;
                run.images.push_back(entry);
            }
        return run;
    }
    // From here the line has the form run_to_json_line writes; a member renamed there must be
    // renamed here too.
    run.station = str(json, "station");
    run.slot = slot_text(json);
    run.operator_login = str(json, "operator");
    run.tool = str(json, "tool");
    run.job = str(json, "job");
    run.lot = str(json, "lot");
    run.ended = QDateTime::fromString(str(json, "ended"), Qt::ISODateWithMs).toUTC();
    run.result = str(json, "result");
    run.failed_step = str(json, "failed_step");
    run.error_text = str(json, "error");
    run.retries = int(integer(json, "retries", 0, MAX_RETRIES, 0));
    run.duration_ms = integer(json, "duration_ms", 0, MAX_DURATION_MS, 0);
    run.check_line = str(json, "check_line");
    run.app_version = str(json, "app_version");
    if (json.contains("images") && json["images"].is_array())
        for (const auto& image : json["images"])
            run.images.push_back(RunImage{str(image, "role"), str(image, "file_name"),
                                          integer(image, "size", -1, MAX_IMAGE_SIZE, -1),
                                          str(image, "sha256"), str(image, "source")});
    if (json.contains("purges") && json["purges"].is_array())
        for (const auto& purge : json["purges"])
            run.purges.push_back(LogPurge{str(purge, "copy_path"), str(purge, "copy_sha256")});
    return run;
}

}  // namespace

// The member names are what run_from_json looks up; "operator" and "error" differ from the names
// of the fields they fill.
std::string run_to_json_line(const Run& run) {
    nlohmann::ordered_json json;
    json["run_uuid"] = run.run_uuid.toStdString();
    json["module_id"] = run.module_id.toStdString();
    json["registration_code"] = run.registration_code.toStdString();
    json["module_type"] = run.module_type.toStdString();
    json["station"] = run.station.toStdString();
    json["slot"] = run.slot.toStdString();
    json["operator"] = run.operator_login.toStdString();
    json["tool"] = run.tool.toStdString();
    json["job"] = run.job.toStdString();
    // Left out when empty, as are check_line and app_version below; reading gives an empty text
    // for a missing member anyway.
    if (!run.lot.isEmpty()) json["lot"] = run.lot.toStdString();
    json["started"] = time_text(run.started).toStdString();
    json["ended"] = time_text(run.ended).toStdString();
    json["result"] = run.result.toStdString();
    json["failed_step"] = run.failed_step.toStdString();
    json["error"] = run.error_text.toStdString();
    json["retries"] = run.retries;
    json["duration_ms"] = run.duration_ms;
    if (!run.check_line.isEmpty()) json["check_line"] = run.check_line.toStdString();
    if (!run.app_version.isEmpty()) json["app_version"] = run.app_version.toStdString();
    json["images"] = nlohmann::ordered_json::array();
    // Each inner pair starts with a string, which makes the library build an object from the
    // braces instead of nested arrays.
    for (const RunImage& image : run.images)
        json["images"].push_back({{"role", image.role.toStdString()},
                                  {"file_name", image.file_name.toStdString()},
                                  {"size", image.size},
                                  {"sha256", image.sha256.toStdString()},
                                  {"source", image.source.toStdString()}});
    json["purges"] = nlohmann::ordered_json::array();
    for (const LogPurge& purge : run.purges)
        json["purges"].push_back({{"copy_path", purge.copy_path.toStdString()},
                                  {"copy_sha256", purge.copy_sha256.toStdString()}});
    // An indent of -1 keeps the object on one line, and line breaks inside texts are escaped, so
    // one run is one line. Invalid UTF-8 is replaced instead of throwing.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ParsedLines read_run_lines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw HistoryError(QString("Cannot read %1: %2.").arg(path, file.errorString()));
    ParsedLines parsed;
    int number = 0;
    while (!file.atEnd()) {
        // Trimming drops the line end, so the UUID of an old line is the same with LF and CRLF
        // endings.
        const QByteArray line = file.readLine().trimmed();
        // Counted before blank lines are skipped, so the number in a message matches what an
        // editor shows.
        ++number;
        if (line.isEmpty()) continue;
        try {
            const auto json = nlohmann::json::parse(line.begin(), line.end());
            // A bare number or list is valid JSON too, but holds no run.
            if (!json.is_object()) throw std::runtime_error("not a JSON object");
            parsed.runs.push_back(run_from_json(json, line));
        } catch (const std::exception& error) {
            parsed.errors.push_back(QString("%1:%2: skipped, %3").arg(path).arg(number).arg(
                QString::fromUtf8(error.what())));
            parsed.unreadable.push_back(line);
        }
    }
    // Checked after the loop so that a failed read is not taken for the end of a shorter file.
    if (file.error() != QFileDevice::NoError)
        throw HistoryError(QString("Cannot read %1: %2.").arg(path, file.errorString()));
    return parsed;
}

namespace {

// Everything after the file's last line end: what an append cut short left behind.
QByteArray unfinished_tail(QFile& file) {
    constexpr qint64 CHUNK = 64 * 1024;
    const qint64 size = file.size();
    QByteArray tail;
    for (qint64 end = size; end > 0;) {
        const qint64 start = std::max<qint64>(0, end - CHUNK);
        if (!file.seek(start)) break;
        const QByteArray chunk = file.read(end - start);
        const qsizetype newline = chunk.lastIndexOf('\n');
        // Reading backwards, the first line end found settles it: "A\nB\nC" gives "C", and a file
        // ending in a line end gives an empty tail.
        if (newline >= 0) return chunk.mid(newline + 1) + tail;
        // No line end in this piece, so all of it belongs to the tail, in front of what was read
        // before.
        tail.prepend(chunk);
        end = start;
    }
    return tail;
}

}  // namespace

void append_lines(const QString& path, const std::vector<QByteArray>& lines) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        throw HistoryError(QString("Cannot write %1: %2.").arg(path, file.errorString()));
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    // Remembered so that a write that fails halfway can be cut off again.
    const qint64 before = file.size();
    QByteArray text;
    for (const QByteArray& line : lines) text += line + '\n';
    if (file.write(text) != text.size() || !file.flush()) {
        // Taken before the resize, which may replace the error text.
        const QString error = file.errorString();
        file.resize(before);
        throw HistoryError(QString("Cannot write %1: %2.").arg(path, error));
    }
}

bool append_run_line(const QString& path, const Run& run, const QString& aside) {
    QFile file(path);
    // Not opened for appending: the tail has to be read and cut off first. ReadWrite creates a
    // missing file and keeps the content of an existing one.
    if (!file.open(QIODevice::ReadWrite))
        throw HistoryError(QString("Cannot write %1: %2.").arg(path, file.errorString()));
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    qint64 size = file.size();
    bool moved = false;
    if (size > 0) {
        const QByteArray tail = unfinished_tail(file);
        if (!tail.isEmpty()) {
            moved = true;
            // Glued to the next line it would take that run down with it.
            if (!aside.isEmpty()) append_lines(aside, {tail});
            // Cut only after the tail was written to `aside`; if that throws, this file still
            // holds it.
            size -= tail.size();
            if (!file.resize(size))
                throw HistoryError(QString("Cannot write %1: %2.").arg(path, file.errorString()));
        }
    }
    const QByteArray line = QByteArray::fromStdString(run_to_json_line(run)) + "\n";
    // The seek is needed because looking for the tail moved the position. After a failed write the
    // file goes back to `size`, its last complete line.
    if (!file.seek(size) || file.write(line) != line.size() || !file.flush()) {
        const QString error = file.errorString();
        file.resize(size);
        throw HistoryError(QString("Cannot write %1: %2.").arg(path, error));
    }
    return moved;
}

}  // namespace tandrel::history
