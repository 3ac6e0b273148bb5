/*
 * Runs one discovery per thread start: the ports are listed once, each gets a tooltip, and the
 * same list is then matched into the device map. Results leave the thread only as signals, at the
 * end of the pass. A failure is logged and ends the pass early, so a receiver must not count on a
 * device map arriving.
 */
#include "app/background_processes/usb_detector_worker.h"

#include <exception>

#include "app/background_processes/port_permission.h"
#include "tools/device/catalogue.h"
#include "tools/device/port_enumeration.h"

namespace tandrel::app {

QString port_tooltip(const std::optional<std::string>& location, std::optional<int> vid,
                     std::optional<int> pid) {
    // Both numbers are needed for the ID text; the location is optional and merely goes in front
    // of it.
    if (!vid || !pid) return QStringLiteral("Not a USB device");
    // Four hex digits padded with zeros: a vendor number of 1027 is shown as 0403.
    QString ids = QStringLiteral("VID:PID %1:%2")
                      .arg(*vid, 4, 16, QLatin1Char('0'))
                      .arg(*pid, 4, 16, QLatin1Char('0'));
    if (!location) return ids;
    return QStringLiteral("USB location %1, %2").arg(QString::fromStdString(*location), ids);
}

USBZentrikDetectorWorker::USBZentrikDetectorWorker(
    QObject* parent, std::shared_ptr<tandrel::device::PortLister> ports)
    : QThread(parent),
      _ports(std::move(ports)),
      _logger(tandrel::logging::get("USBZentrikDetectorWorker")) {}

USBZentrikDetectorWorker::~USBZentrikDetectorWorker() {
    shutdown();
}

void USBZentrikDetectorWorker::shutdown() {
    // A thread cannot wait for its own end, so a call from the discovery thread returns at once.
    if (QThread::currentThread() != this) wait();
}

void USBZentrikDetectorWorker::run() {
    // An exception leaving run() ends the process: report it and deliver nothing.
    try {
        // One walk of the ports serves the port map and the tooltips: the walk is most of a
        // pass's cost, and both then describe the same moment. Matching opens no port.
        const auto lister = _ports ? _ports : tandrel::device::system_port_lister();
        const auto listed = lister->list_ports();
        QHash<QString, QString> tooltips;
        QStringList denied;
        for (const auto& port : listed) {
            const QString device = QString::fromStdString(port.device);
            QString tip = port_tooltip(port.location, port.vid, port.pid);
            // A port without access stays in the list and is still matched; its tooltip gains a
            // second line with the advice.
            if (port_access_denied(device)) {
                denied.append(device);
                tip += QStringLiteral("\n") + port_permission_advice(device);
            }
            tooltips.insert(device, tip);
        }
        const auto ports =
            tandrel::device::match_ports(listed, tandrel::device::host_os_name());
        emit found_port_tooltips(tooltips);
        if (!denied.isEmpty()) emit found_denied_ports(denied);
        emit found_devices(QString::fromStdString(tandrel::device::device_map_json(ports)));
    } catch (const std::exception& e) {
        _logger->warn("device discovery failed: {}", e.what());
    } catch (...) {
        _logger->warn("device discovery failed");
    }
}

}  // namespace tandrel::app
