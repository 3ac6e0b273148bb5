// The BLE adapter's firmware update, carried out on the worker thread.
#include "app/background_processes/serial_worker.h"

namespace tandrel::app {

void SerialWorker::_do_update_ble(const std::string& bleImagePath) {
    _logger->debug("BLE adapter update of {} on {} requested", bleImagePath, _serialPortName);
    throw device::DeviceError("Updating the BLE adapter is not available in this build");
}

}  // namespace tandrel::app
