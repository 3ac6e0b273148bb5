/*
 * Reads the worker's JSON messages and finds the progress bars whose file a message names. Text
 * that fails a check in parse_update_message gives nullopt, and matching_bars puts the parsed name
 * to progress_name_matches once per file. No state is kept between calls.
 */
#include "app/update_tab/update_progress.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "tools/device/module_update.h"

namespace tandrel::app {

std::optional<UpdateMessage> parse_update_message(const QString& json, bool need_size) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    const QJsonObject object = document.object();
    if (!object.value("name").isString()) return std::nullopt;
    UpdateMessage message{object.value("name").toString(), std::nullopt};
    const QJsonValue size = object.value("file_size");
    if (size.isDouble()) {
        const double value = size.toDouble();
        // JSON numbers arrive as doubles: 4096 survives the trip through qint64, while 10.5
        // becomes 10, differs and leaves file_size unset.
        if (value >= 0 && value == double(qint64(value))) message.file_size = qint64(value);
    }
    if (need_size && !message.file_size) return std::nullopt;
    return message;
}

bool progress_name_matches(const QString& name, const QString& file) {
    if (file.isEmpty()) return false;
    if (name == file) return true;
    if (!name.startsWith(file) || !name.endsWith(')')) return false;
    const QString suffix = name.mid(file.size());
    for (int type = 1; type < 16; ++type) {
        // A type number may have no name, hence the null check. For "/fw/a.bin(X)" the suffix is
        // "(X)", which must equal a whole bracketed type name.
        const char* type_name = device::file_type_name(type);
        if (type_name && suffix == QString("(%1)").arg(type_name)) return true;
    }
    return false;
}

std::vector<int> matching_bars(const std::array<QString, 4>& files, const QString& name) {
    std::vector<int> found;
    for (int i = 0; i < int(files.size()); ++i)
        if (progress_name_matches(name, files[std::size_t(i)])) found.push_back(i);
    return found;
}

}  // namespace tandrel::app
