#pragma once
// The device list of the connection panel, without widgets: the parsed device map, the "Auto"
// entry and the rule that decides when the list is rebuilt.
#include <optional>

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

namespace tandrel::app {

// One discovered port and its catalogue detail ("DisplayName", "ChipType", "VID", "PID",
// "interfaceNum").
struct DeviceEntry {
    QString port;
    QJsonObject detail;
    bool operator==(const DeviceEntry&) const = default;
};

// Ports in discovery order.
using DeviceMap = QList<DeviceEntry>;

inline const QString PORT_AUTO_NAME = QStringLiteral("Auto");
// DisplayName "Auto", ChipType "Module", VID, PID and interfaceNum null.
QJsonObject port_auto_detail();

// Parses the discovery's JSON text, keeping the order of its members. Throws std::runtime_error
// with a readable message when the text is not an object of objects.
DeviceMap parse_device_map(const QString& json);

// True when both hold the same ports with the same details, in any order.
bool same_devices(const DeviceMap& a, const DeviceMap& b);

// What the combo box shows for a map: "Auto", then "<port>: <DisplayName>" per port, and the
// matching keys ("Auto", none for the separator when there are ports, then the ports).
struct DeviceListItems {
    QStringList texts;                   // without the separator
    QList<std::optional<QString>> keys;  // one per combo item, separator included
    bool separator = false;              // a separator sits at index 1
};
DeviceListItems device_list_items(const DeviceMap& devices);

}  // namespace tandrel::app

namespace tandrel::app {

// What the panel says under the list about "Auto": what it waits for and that a device plugged
// in now is picked from the list. Empty when "Auto" is not the choice at hand.
// `plugged` counts the ports listed now.
QString auto_hint(bool auto_selected, bool connecting, int plugged);

}  // namespace tandrel::app
