#include "app/connection/device_session.h"

#include "app/background_processes/serial_worker.h"

namespace tandrel::app {

DeviceSession::DeviceSession(QObject* parent) : QObject(parent) {}

SerialWorker* DeviceSession::create_worker() {
    _worker = new SerialWorker(this);
    _end_requested = false;
    connect(_worker, &QThread::finished, _worker, &QObject::deleteLater);
    return _worker;
}

void DeviceSession::adopt_worker(SerialWorker* worker) {
    _worker = worker;
}

bool DeviceSession::shutdown(int timeout_ms) {
    if (!_worker) return true;
    return _worker->shutdown(timeout_ms);
}

}  // namespace tandrel::app
