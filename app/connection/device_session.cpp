#include "app/connection/device_session.h"

#include "app/background_processes/serial_worker.h"

namespace tandrel::app {

DeviceSession::DeviceSession(QObject* parent) : QObject(parent) {}

SerialWorker* DeviceSession::create_worker() {
    _worker = new SerialWorker(this);
    _end_requested = false;
    // The event loop deletes the worker after its thread finished, but _worker is a plain pointer
    // that this does not clear: forget_worker or a new worker has to replace it before then.
    connect(_worker, &QThread::finished, _worker, &QObject::deleteLater);
    relay(_worker);
    return _worker;
}

void DeviceSession::relay(SerialWorker* worker) {
    auto text = [this, worker](void (DeviceSession::*signal)(const QString&)) {
        return [this, worker, signal](const QString& t) {
            if (is_current(worker)) emit(this->*signal)(t);
        };
    };
    auto plain = [this, worker](void (DeviceSession::*signal)()) {
        return [this, worker, signal] {
            if (is_current(worker)) emit(this->*signal)();
        };
    };
    connect(worker, &SerialWorker::update_console, this, text(&DeviceSession::update_console));
    connect(worker, &SerialWorker::serial_console, this, text(&DeviceSession::serial_console));
    connect(worker, &SerialWorker::connection_msg, this, text(&DeviceSession::connection_msg));
    connect(worker, &SerialWorker::port_found, this, text(&DeviceSession::port_found));
    connect(worker, &SerialWorker::update_complete, this, plain(&DeviceSession::update_complete));
    connect(worker, &SerialWorker::update_module_id, this, text(&DeviceSession::update_module_id));
    connect(worker, &SerialWorker::update_reg_code, this, text(&DeviceSession::update_reg_code));
    connect(worker, &SerialWorker::update_module_type, this,
            text(&DeviceSession::update_module_type));
    connect(worker, &SerialWorker::step_failed, this,
            [this, worker](const engine::Failure& failure) { _failures.insert(worker, failure); });
    connect(worker, &SerialWorker::run_ended, this, [this, worker](const engine::Event& result) {
        const auto it = _runs.find(worker);
        if (it == _runs.end()) return;  // no run the window asked for
        if (--*it == 0) _runs.erase(it);
        if (result.failure) _failed_runs.insert(worker);
        emit run_ended(worker, result);
    });
    connect(worker, &SerialWorker::purge_ended, this, &DeviceSession::purge_ended);
    connect(worker, &SerialWorker::update_error, this, [this, worker](const QString& t) {
        _error_failure.reset();
        if (const auto it = _failures.find(worker); it != _failures.end()) {
            _error_failure = *it;
            _failures.erase(it);
        }
        _error_ended_run = _failed_runs.remove(worker);
        emit update_error(worker, t);
        _error_failure.reset();
        _error_ended_run = false;
    });
    connect(worker, &QObject::destroyed, this, [this, worker] {
        _failures.remove(worker);
        _failed_runs.remove(worker);
        _runs.remove(worker);
    });
    connect(worker, &SerialWorker::update_begin, this, text(&DeviceSession::update_begin));
    connect(worker, &SerialWorker::update_step_begin, this,
            text(&DeviceSession::update_step_begin));
    connect(worker, &SerialWorker::update_progress, this, [this, worker](quint64 n) {
        if (is_current(worker)) emit update_progress(n);
    });
    connect(worker, &SerialWorker::update_chip_type, this, text(&DeviceSession::update_chip_type));
    connect(worker, &SerialWorker::device_connected, this, plain(&DeviceSession::device_connected));
    connect(worker, &SerialWorker::log_processing_done, this,
            plain(&DeviceSession::log_processing_done));
    connect(worker, &SerialWorker::log_load, this, [this, worker](const QByteArray& bytes) {
        if (is_current(worker)) emit log_load(bytes);
    });
    connect(worker, &SerialWorker::purge_copy_kept, this,
            [this, worker](const QString& path, qint64 size, const QString& sha256) {
                if (is_current(worker)) emit purge_copy_kept(path, size, sha256);
            });
}

// Leaves the end request flag as it was and sets up no deletion, unlike create_worker.
void DeviceSession::adopt_worker(SerialWorker* worker) {
    _worker = worker;
}

bool DeviceSession::shutdown(int timeout_ms) {
    // Having no worker counts as already ended.
    if (!_worker) return true;
    return _worker->shutdown(timeout_ms);
}

}  // namespace tandrel::app
