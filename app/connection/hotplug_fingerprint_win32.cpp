#include "app/connection/hotplug_fingerprint.h"

#include <filesystem>
#include <system_error>

#include "tools/device/port_enumeration.h"

namespace tandrel::app {

// Windows has no device folder whose time changes on a plug: the system's port listing (SetupAPI,
// the simulated ports' registrations included) is the fingerprint, with the time of the per-user
// ports folder so a registration that lists the same name still counts.
QByteArray hotplug_fingerprint() {
    QByteArray fp;
    try {
        for (const auto& port : tandrel::device::system_port_lister()->list_ports())
            fp += QByteArray::fromStdString(port.device) + ';';
    } catch (const std::exception&) {
        fp += "-;";
    }
    std::error_code error;
    const auto when =
        std::filesystem::last_write_time(tandrel::device::virtual_ports_folder(), error);
    fp += error ? QByteArray("-")
                : QByteArray::number(static_cast<qlonglong>(when.time_since_epoch().count()));
    return fp;
}

}  // namespace tandrel::app
