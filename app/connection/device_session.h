#pragma once
// Everything that belongs to one connected device: its worker thread, the window state for that
// device, its chip type and the programming run in progress with what its record is made from.
// The window hosts one session; a station hosts one per unit, so nothing here knows a window or a
// form.
#include <optional>

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include "app/connection/connection_state.h"
#include "engine/events.h"
#include "engine/run_text.h"
#include "tools/device/catalogue.h"

namespace tandrel::app {

class SerialWorker;

// The programming run in progress, for its record in the console and the unit file. It runs until
// the purge and boot chosen after programming have been done too, or a step failed.
struct UpdateRun {
    engine::RunSummary record;
    // A module update records the images as the worker sent them (bytes read once, merged files
    // split), not the files as they were when Update Device was pressed.
    bool images_as_sent = false;
    std::vector<engine::ShownImage> sent;
    QElapsedTimer clock;
    QPointer<SerialWorker> worker;
    QList<QMetaObject::Connection> connections;
    // Why the run ended, when it did not pass; the record words it through the engine.
    std::optional<engine::Failure> failure;
    bool programmed = false;
    // Chosen with Update Device: the purge and boot after the images, in the same request.
    bool purge_after = false;
    bool boot_after = false;
    bool purge_pending = false;
    bool boot_pending = false;
    // How far programming got: images announced and started, the current one and its bytes.
    int images_total = 0;
    int images_started = 0;
    QString image;
    qint64 image_size = 0;
    quint64 image_sent = 0;
};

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

    // The programming run in progress, if any.
    std::optional<UpdateRun>& update_run() { return _update_run; }
    const std::optional<UpdateRun>& update_run() const { return _update_run; }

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
    // Errors come from any worker, the current one or one that is ending: it is what ended it.
    void update_error(tandrel::app::SerialWorker* worker, const QString& text);

  private:
    void relay(SerialWorker* worker);

    SerialWorker* _worker = nullptr;
    QString _log_step;
    bool _end_requested = false;
    UiState _state = UiState::DISCONNECTED;
    QString _chip_type = QString::fromLatin1(device::CHIP_TYPE_MODULE);
    std::optional<UpdateRun> _update_run;
    // The last step_failed of each worker, until its update_error comes.
    QHash<const SerialWorker*, engine::Failure> _failures;
    std::optional<engine::Failure> _error_failure;
};

}  // namespace tandrel::app
