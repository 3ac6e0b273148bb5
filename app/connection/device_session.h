#pragma once
// Everything that belongs to one connected device: its worker thread, the window state for that
// device, its chip type and which worker owes the window the end of a programming run.
// The window hosts one session; a station hosts one per unit, so nothing here knows a window or a
// form.
#include <optional>

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include "app/connection/connection_state.h"
#include "engine/events.h"
#include "tools/device/catalogue.h"

namespace tandrel::app {

class SerialWorker;

class DeviceSession : public QObject {
    Q_OBJECT

  public:
    // The worker is a child: deleting the session ends its thread (the worker waits for it).
    explicit DeviceSession(QObject* parent = nullptr);

    // The worker of the current connection; none between the end of one and the next start.
    SerialWorker* worker() const { return _worker; }
    // Signals of a worker that is no longer the current one are to be dropped, so an ending
    // connection can never change the state of the next.
    bool is_current(const SerialWorker* worker) const { return worker && worker == _worker; }
    // Makes the next worker (not started: the caller wires its own signals first) and relays its
    // signals below while it is the current one. It deletes itself once its thread ended.
    SerialWorker* create_worker();
    // Takes a worker that was made, wired and started elsewhere as the current one (no relay).
    void adopt_worker(SerialWorker* worker);
    // The current worker ended; it is no longer the session's.
    void forget_worker() { _worker = nullptr; }
    // Asks the worker to end and waits up to `timeout_ms`; false when it is still ending.
    bool shutdown(int timeout_ms);

    // Whether the worker's end was asked for (Disconnect, closing) rather than lost.
    bool end_requested() const { return _end_requested; }
    void set_end_requested(bool requested) { _end_requested = requested; }

    UiState state() const { return _state; }
    void set_state(UiState state) { _state = state; }

    // "Module" or "BLE", as the device reported it; a module until it says otherwise.
    const QString& chip_type() const { return _chip_type; }
    void set_chip_type(const QString& chip_type) { _chip_type = chip_type; }

    // A programming run was asked of `worker`; its RESULT (run_ended) ends it.
    void begin_run(const SerialWorker* worker) { ++_runs[worker]; }
    bool run_in_progress() const { return !_runs.isEmpty(); }

    // The log operation asked of the device ("log load", "log purge"); empty when none is.
    const QString& log_step() const { return _log_step; }
    void set_log_step(const QString& step) { _log_step = step; }

    // While update_error is being delivered: the failed step as the worker's Unit typed it (step,
    // kind, detail), when the error came from one.
    const std::optional<engine::Failure>& error_failure() const { return _error_failure; }
    // The failed step a worker reported without an error (it was stopped in that step), once.
    std::optional<engine::Failure> take_failure(const SerialWorker* worker) {
        if (!_failures.contains(worker)) return std::nullopt;
        return _failures.take(worker);
    }
    // While update_error is being delivered: the error ended a run whose RESULT was told already.
    bool error_ended_run() const { return _error_ended_run; }

  signals:
    // The current worker's signals; an ending worker's are dropped, so an old connection can
    // never change the state of the next.
    void update_console(const QString& text);
    void serial_console(const QString& text);
    void connection_msg(const QString& text);
    void port_found(const QString& display_name);
    void update_module_id(const QString& text);
    void update_reg_code(const QString& text);
    void update_module_type(const QString& text);
    void update_chip_type(const QString& text);
    void device_connected();
    void update_begin(const QString& json);
    void update_step_begin(const QString& json);
    void update_progress(quint64 bytes);
    void update_complete();
    void log_processing_done();
    void log_load(const QByteArray& bytes);
    void purge_copy_kept(const QString& path, qint64 size, const QString& sha256);
    // The RESULT of the run asked of `worker`, from any worker (a run's end is told and recorded
    // also when its connection already ended).
    void run_ended(tandrel::app::SerialWorker* worker, const tandrel::engine::Event& result);
    // The RESULT of a log purge, from any worker.
    void purge_ended(const tandrel::engine::Event& result);
    // Errors come from any worker, the current one or one that is ending: it is what ended it.
    void update_error(tandrel::app::SerialWorker* worker, const QString& text);

  private:
    void relay(SerialWorker* worker);

    SerialWorker* _worker = nullptr;
    QString _log_step;
    bool _end_requested = false;
    UiState _state = UiState::DISCONNECTED;
    QString _chip_type = QString::fromLatin1(device::CHIP_TYPE_MODULE);
    // The runs asked of each worker whose RESULT has not come yet.
    QHash<const SerialWorker*, int> _runs;
    // Workers whose run failed: their next update_error is that failure's.
    QSet<const SerialWorker*> _failed_runs;
    bool _error_ended_run = false;
    // The last step_failed of each worker, until its update_error comes.
    QHash<const SerialWorker*, engine::Failure> _failures;
    std::optional<engine::Failure> _error_failure;
};

}  // namespace tandrel::app
