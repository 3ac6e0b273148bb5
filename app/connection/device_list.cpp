#include "app/connection/device_list.h"

#include <stdexcept>

#include <QJsonDocument>
#include <nlohmann/json.hpp>

namespace tandrel::app {

QJsonObject port_auto_detail() {
    return QJsonObject{{"DisplayName", PORT_AUTO_NAME},
                       {"ChipType", "Module"},
                       {"VID", QJsonValue::Null},
                       {"PID", QJsonValue::Null},
                       {"interfaceNum", QJsonValue::Null}};
}

DeviceMap parse_device_map(const QString& json) {
    // Qt's JSON objects sort their members; the list must keep the discovery's port order.
    nlohmann::ordered_json doc;
    try {
        doc = nlohmann::ordered_json::parse(json.toStdString());
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(std::string("device map is not JSON: ") + e.what());
    }
    if (!doc.is_object()) throw std::runtime_error("device map is not a JSON object");
    DeviceMap out;
    for (const auto& [port, detail] : doc.items()) {
        if (!detail.is_object()) {
            throw std::runtime_error("device map entry of " + port + " is not an object");
        }
        // The outer object keeps the port order; each detail passes through text into a
        // QJsonObject, where member order plays no part in comparing.
        const QByteArray text = QByteArray::fromStdString(detail.dump());
        out.append({QString::fromStdString(port), QJsonDocument::fromJson(text).object()});
    }
    return out;
}

bool same_devices(const DeviceMap& a, const DeviceMap& b) {
    if (a.size() != b.size()) return false;
    // With equal sizes, searching one way is enough as long as no port repeats within a list.
    for (const auto& entry : a) {
        if (!b.contains(entry)) return false;
    }
    return true;
}

DeviceListItems device_list_items(const DeviceMap& devices) {
    DeviceListItems items;
    items.texts.append(PORT_AUTO_NAME);
    items.keys.append(PORT_AUTO_NAME);
    if (!devices.isEmpty()) {
        items.separator = true;
        // The separator takes a key but no text: two ports give three texts and four keys, with
        // the first port's key at index 2.
        items.keys.append(std::nullopt);
    }
    for (const auto& entry : devices) {
        items.texts.append(entry.port + QStringLiteral(": ") +
                           entry.detail.value(QStringLiteral("DisplayName")).toString());
        items.keys.append(entry.port);
    }
    return items;
}

}  // namespace tandrel::app

namespace tandrel::app {

QString auto_hint(bool auto_selected, bool connecting, int plugged) {
    if (!auto_selected) return {};
    if (connecting) {
        return QStringLiteral(
            "Waiting for a Zentrik device to be plugged in (or unplugged and plugged in again). "
            "To use one that is plugged in already, press Cancel and pick it from the list.");
    }
    const QString wait = QStringLiteral(
        "\"Auto\" connects to the next Zentrik device plugged in after you press Connect.");
    if (plugged == 0) return wait;
    return wait + (plugged == 1 ? QStringLiteral(" A device plugged in now is in the list: pick it "
                                                 "to connect to it.")
                                : QStringLiteral(" %1 devices plugged in now are in the list: pick "
                                                 "one to connect to it.")
                                      .arg(plugged));
}

}  // namespace tandrel::app
