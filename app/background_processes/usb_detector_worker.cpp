#include "app/background_processes/usb_detector_worker.h"

#include <exception>

#include "tools/device/catalogue.h"
#include "tools/device/module_update.h"
#include "tools/device/port_enumeration.h"

namespace tandrel::app {

namespace {

// The discovery asks only for the port listing; it never opens a port or loads the FTDI library.
std::shared_ptr<tandrel::device::D2xx> no_d2xx() {
    return nullptr;
}

}  // namespace

QString port_tooltip(const std::optional<std::string>& location, std::optional<int> vid,
                     std::optional<int> pid) {
    if (!vid || !pid) return QStringLiteral("Not a USB device");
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
    if (QThread::currentThread() != this) wait();
}

void USBZentrikDetectorWorker::run() {
    // An exception leaving run() ends the process: report it and deliver nothing.
    try {
        tandrel::device::ZentrikModuleUpdate::Environment env;
        env.ports = _ports ? _ports : tandrel::device::system_port_lister();
        env.load_d2xx = no_d2xx;
        auto lister = env.ports;
        tandrel::device::ZentrikModuleUpdate client(nullptr, nullptr, nullptr, nullptr,
                                                    std::move(env));
        // One listing for the tooltips; the port map lists again, so a port plugged in between
        // simply has no tooltip until the next pass.
        QHash<QString, QString> tooltips;
        for (const auto& port : lister->list_ports()) {
            tooltips.insert(QString::fromStdString(port.device),
                            port_tooltip(port.location, port.vid, port.pid));
        }
        const auto ports = client.get_ports();
        emit found_port_tooltips(tooltips);
        emit found_devices(QString::fromStdString(tandrel::device::device_map_json(ports)));
    } catch (const std::exception& e) {
        _logger->warn("device discovery failed: {}", e.what());
    } catch (...) {
        _logger->warn("device discovery failed");
    }
}

}  // namespace tandrel::app
