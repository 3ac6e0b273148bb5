#pragma once
// The thread that owns the connection to one device for the window: it holds the engine's Unit
// (its bootloader client and port), carries out queued requests one at a time, each by the
// Unit's step, and answers only by signals, which it makes from the Unit's events.
// One worker serves one connection; a new connection needs a new worker.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <QByteArray>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSemaphore>
#include <QString>
#include <QThread>
#include <QVariantMap>

#include "common/logging.h"
#include "engine/unit.h"
#include "tools/device/module_update.h"

// A failed step as the engine types it, carried to the window's thread.
Q_DECLARE_METATYPE(tandrel::engine::Failure)
// The RESULT of a run the worker drove, carried to the window's thread.
Q_DECLARE_METATYPE(tandrel::engine::Event)

namespace tandrel::app {

// A request the worker cannot take in its present state, or with a detail it does not know.
// Thrown on the calling (GUI) thread; nothing is queued.
class WorkerRequestError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class SerialWorker : public QThread {
    Q_OBJECT

  public:
    // The values are fixed (there is no 8).
    enum class SerialState : int {
        NOP = 1,
        CONNECT = 2,
        UPDATE = 3,
        HOLD_BOOTLOADER = 4,
        CONNECT_BLE = 5,
        UPDATE_BLE = 6,
        IDLE_BLE = 7,
        BOOT = 9,
        LISTEN = 10,
        LOG_LOAD = 11,
        LOG_PURGE = 12,
    };
    Q_ENUM(SerialState)

    static constexpr int DEFAULT_XMODEM_BLOCK_SIZE = 128;
    // How long shutdown() waits for the thread; the library's waits end well within it.
    static constexpr int THREAD_TERMINATE_DELAY_MS = 3000;
    // Every wait sees a stop within about half a second. A worker not ended after this part of
    // the shutdown wait is stuck in the port (a write the device never takes): the port is
    // closed under it, which ends any read or write at once.
    static constexpr int STOP_GRACE_MS = 2000;
    static constexpr std::chrono::milliseconds IDLE_WAIT{100};
    static constexpr unsigned BAUD_RATE = 115200;

    static constexpr const char* PORT_AUTO = "Auto";

    // `env` replaces the Unit's port listing, D2XX loader and waits (tests use a private port
    // folder and short waits); the default is the real system.
    explicit SerialWorker(QObject* parent = nullptr,
                          device::ModuleUpdateEnvironment env = device::ModuleUpdateEnvironment());
    // Stops the thread and waits for it as shutdown() does: deleting a running QThread aborts
    // the process.
    ~SerialWorker() override;

    // --- requests, called on the GUI thread; all but shutdown() return at once ---

    // "ChipType" of the detail decides: "Module" connects a module, "BLE" a BLE adapter; any
    // other value throws WorkerRequestError("invalid chip_type") and queues nothing.
    void connect_device(const QString& serialPortName, const QJsonObject& serialPortDetail);
    void connect_device(const QString& serialPortName, const QVariantMap& serialPortDetail);
    // Precondition: a module connection, idle or busy with a module request (else
    // WorkerRequestError, nothing queued); a request made while busy runs after the current one.
    // Empty paths are files not chosen.
    void set_pending_update(const QString& userAppPath, const QString& networkInfoPath,
                            const QString& systemImagePath);
    // What Update Device does after the images, in the same request and the engine's order: the
    // purge (its safety copy kept at `purge_copy` first) and the boot.
    struct AfterImages {
        bool purge = false;
        QString purge_copy;
        bool boot = false;
        // Where the network information came from, for the record: "file" or its address.
        QString network_info_source;
    };
    void set_pending_update(const QString& userAppPath, const QString& networkInfoPath,
                            const QString& systemImagePath, const AfterImages& after);
    // Precondition: a BLE adapter connection (else WorkerRequestError, nothing queued).
    void set_pending_update_ble(const QString& bleImagePath);
    void perform_boot();
    // The module's log is read afresh and kept at `copy_path` (empty: a name of the Unit's own
    // under the unit's folder) before it is purged; nothing is purged when it cannot be kept.
    void perform_log_purge(const QString& copy_path = QString());
    void perform_log_load();

    // Asks the thread to end without waiting: every wait of the worker ends within about half a
    // second, the port is closed on the worker thread, and `finished` follows.
    void request_stop();
    // request_stop(), then waits up to `timeout_ms` for the thread to end, closing the port under
    // it when it has not ended after STOP_GRACE_MS. True when it ended. A second call does not
    // wait again; it only reports whether the thread has ended.
    bool shutdown(int timeout_ms = THREAD_TERMINATE_DELAY_MS);

    SerialState state() const { return _serialState.load(); }
    bool stop_requested() const { return _stop.stop_requested(); }

    // The file's size rounded up to whole 128-byte blocks; leaves the stream at its start.
    static std::uint64_t get_rounded_xmodem_file_size(std::istream& stream);

  signals:
    void device_connected();
    void connection_msg(const QString& text);
    void update_console(const QString& text);
    void update_error(const QString& text);
    // The step that failed, typed by the engine (step, kind, detail), just before the
    // update_error that ends the request; for a stop (no update_error follows), the step the
    // stop cut short, as a cancellation.
    void step_failed(const tandrel::engine::Failure& failure);
    // The end of an Update Device or BLE update run, exactly once per run taken (also when it
    // was stopped, the unit was unplugged, or the worker ended before it started): the engine's
    // RESULT, with the images as they went in, retries, failed step and failure, purge copy and
    // the real start and end. Emitted before the update_error of a failure.
    void run_ended(const tandrel::engine::Event& result);
    // The same for a log purge asked by perform_log_purge.
    void purge_ended(const tandrel::engine::Event& result);
    void update_begin(const QString& json);
    void update_step_begin(const QString& json);
    void update_progress(quint64 bytes);
    void update_complete();
    // Retries while programming (image commands and blocks sent again, the BLE link's resent
    // packets), as they happen or, for the BLE adapter, when its update ends.
    void update_retry(int count);
    // One image went in whole: its role ("system image", ...), the file or merged segment, and
    // the size and SHA-256 of the bytes sent, so the run's record says what the unit received.
    void image_sent(const QString& role, const QString& name, qint64 size, const QString& sha256);
    // The boot command went out; the module's output follows.
    void booted();
    void serial_console(const QString& text);
    void update_module_id(const QString& text);
    void update_reg_code(const QString& text);
    void update_module_type(const QString& text);
    void update_chip_type(const QString& text);
    void port_found(const QString& displayName);
    void log_processing_done();
    void log_load(const QByteArray& bytes);
    // The log's safety copy a purge kept before it erased (or tried to erase) the log.
    void purge_copy_kept(const QString& path, qint64 size, const QString& sha256);

  protected:
    void run() override;

  private:
    // A queued request with everything it needs, so nothing is shared with the GUI thread.
    struct Request {
        SerialState state = SerialState::NOP;
        std::string port_name;  // CONNECT, CONNECT_BLE
        std::string chip_type;  // CONNECT, CONNECT_BLE: as the window's detail gave it
        std::optional<std::string> user_app, network_info, system_image;  // UPDATE
        bool purge = false, boot = false;                                 // UPDATE
        std::string ble_image;                                            // UPDATE_BLE
        std::string purge_copy;                                           // UPDATE, LOG_PURGE
        std::string network_info_source;                                  // UPDATE
    };

    void connect_device_chip(const QString& serialPortName, const QString& chipType);
    void enqueue(Request request);
    std::optional<Request> take_request();
    static bool is_idle(SerialState state);

    // One pass of the state; returns the state after it.
    SerialState run_pass(SerialState state);
    void _connect(const Request& request);
    void _connect_ble(const Request& request);
    // Update Device: the engine's job steps (images, then the purge and boot chosen with it);
    // returns the state after them.
    SerialState _do_update(const Request& request);
    // The BLE adapter's firmware update on `_serialPortName`, with its messages.
    void _do_update_ble(const std::string& bleImagePath);
    void update_ble_run(const std::string& bleImagePath);
    // Reads the ID and registration code of the module on interface 0 of the adapter's Corvane,
    // so the run names its unit; nothing when that module is not listed.
    void read_paired_module();
    void _do_boot();
    void _do_log_load();
    void _do_log_purge(const std::string& copy_path);
    // The signals of a step that went well, once the next one starts or the request ends.
    void step_ended();
    // Update Device's images are all in (or there were none): update_complete.
    void images_ended();
    void report_purge_copy();
    void purge_failed(const engine::Failure& failure);
    // Runs `fn` as one run of the Unit and reports its RESULT by run_ended; a failure is thrown
    // on after it.
    template <typename Fn>
    void as_run(Fn&& fn, bool purge = false);
    void emit_result(const engine::Event& result, bool purge);
    // The update requests that never ran because the loop ended: each is a run that ended too.
    void end_queued_runs();

    // Runs one of the Unit's steps; a failure is typed by the Unit at the step it happened in
    // (kept for step_failed) and thrown on.
    template <typename Fn>
    auto unit_step(Fn&& fn) -> decltype(fn());
    // The Unit's events as the worker's signals.
    void on_unit_event(const engine::Event& event);
    void report_retries();
    // Waits up to `timeout_ms` for the loop to end; closes the port after STOP_GRACE_MS.
    bool wait_for_loop_end(int timeout_ms);

    std::stop_source _stop;
    std::shared_ptr<device::PortLister> _port_lister;
    tandrel::logging::Logger _logger;
    std::unique_ptr<engine::Unit> _unit;

    // Worker thread only.
    Request _request;
    std::string _serialPortName;
    // The failure of the step that ended the loop, as the Unit typed it.
    std::optional<engine::Failure> _failure;
    // The request taken is a run that has not started yet (its RESULT is owed).
    bool _run_owed = false;
    int _retries_reported = 0;
    // Said once the port is open, before the capture: which device was found.
    QString _found_display_name, _found_chip_type;
    bool _announce_on_capture = false;
    bool _progress_dots = false;
    std::optional<engine::Step> _open_step;  // an image, purge or boot whose end is not said yet
    bool _images_pending = false, _images_announced = false;
    // The BLE adapter's answers during its update, shown once it ended.
    std::vector<std::pair<std::string, std::string>> _ble_answers;

    // Shared between the GUI thread and the worker.
    std::atomic<SerialState> _serialState{SerialState::NOP};
    std::atomic<bool> _running{true};
    std::atomic<bool> _shutdown_waited{false};
    // The module port once opened (the Unit's client keeps one port object for its life), for
    // closing it from the waiting thread.
    std::atomic<device::SerialPort*> _open_port{nullptr};
    std::mutex _queueMutex;
    std::deque<Request> _serialStateQueue;
    QSemaphore _sem{0};
    QSemaphore _ended{0};
    // Taken by run() as its last step and by whoever waited for the thread, so everything the
    // loop did visibly happens before the object is torn down (also for thread checkers, which
    // do not see inside Qt's own waits).
    std::mutex _endMutex;
    void join_loop_end();
};

template <typename Fn>
inline auto SerialWorker::unit_step(Fn&& fn) -> decltype(fn()) {
    const auto report = qScopeGuard([this] { report_retries(); });
    try {
        return fn();
    } catch (const std::exception& e) {
        _open_step.reset();  // it did not end well
        _failure = _unit->failure_of(e);
        throw;
    }
}

template <typename Fn>
inline void SerialWorker::as_run(Fn&& fn, bool purge) {
    const auto started = std::chrono::system_clock::now();
    _run_owed = false;
    _unit->begin_run();
    _retries_reported = 0;
    _failure.reset();
    try {
        fn();
    } catch (const std::exception& e) {
        if (!_failure) _failure = _unit->failure_of(e);
        emit_result(engine::run_result(*_unit, started, _failure), purge);
        throw;
    }
    emit_result(engine::run_result(*_unit, started, std::nullopt), purge);
}

}  // namespace tandrel::app
