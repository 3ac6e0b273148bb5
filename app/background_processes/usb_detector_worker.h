#pragma once
// One device discovery on its own thread: lists the serial ports, matches them against the
// catalogue and hands the window the JSON device map.
#include <memory>
#include <optional>
#include <string>

#include <QHash>
#include <QString>
#include <QThread>

#include "common/logging.h"

namespace tandrel::device {
class PortLister;
}

namespace tandrel::app {

class USBZentrikDetectorWorker : public QThread {
    Q_OBJECT

  public:
    // `ports` replaces the system's port listing (benchmarks and tests); null: the system's.
    explicit USBZentrikDetectorWorker(QObject* parent = nullptr,
                                      std::shared_ptr<tandrel::device::PortLister> ports = nullptr);
    ~USBZentrikDetectorWorker() override;

    // Waits for the discovery to end. A discovery is one bounded enumeration, so waiting is
    // safe; killing the thread would leave the listing's files and locks in an unknown state.
    void shutdown();

  signals:
    void found_devices(const QString& json);
    // USB location and VID:PID per port, for tooltips; sent just before found_devices.
    void found_port_tooltips(const QHash<QString, QString>& tooltips);
    void update_status(const QString& text);

  protected:
    void run() override;

  private:
    std::shared_ptr<tandrel::device::PortLister> _ports;
    tandrel::logging::Logger _logger;
};

// Tooltip text of one port: "USB location <loc>, VID:PID 0403:6001"; non-USB ports say so.
QString port_tooltip(const std::optional<std::string>& location, std::optional<int> vid,
                     std::optional<int> pid);

}  // namespace tandrel::app
