#pragma once
// Turning the device worker's update messages into per-image progress, without widgets.
#include <QString>

#include <array>
#include <optional>
#include <vector>

namespace tandrel::app {

// A parsed update_begin / update_step_begin message.
struct UpdateMessage {
    QString name;
    std::optional<qint64> file_size;  // present in step messages
};

// Parses the JSON text; nullopt for text that is not a JSON object with a string "name", or,
// when `need_size`, without an integral "file_size".
std::optional<UpdateMessage> parse_update_message(const QString& json, bool need_size);

// True when the message name belongs to the image chosen as `file`: the name is the file's path
// itself, or the path followed directly by "(" + an image type + ")" for a part of a merged
// image. A longer path that merely starts with `file` ("/fw/a.bin.v2" for "/fw/a.bin") does not.
bool progress_name_matches(const QString& name, const QString& file);

// The bars in table order (system image, user application, network information, BLE) with the
// file each one follows; returns the indices whose file matches `name`, in that order.
std::vector<int> matching_bars(const std::array<QString, 4>& files, const QString& name);

}  // namespace tandrel::app
