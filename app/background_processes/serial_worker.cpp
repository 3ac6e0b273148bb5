#include "app/background_processes/serial_worker.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include <QScopeGuard>
#include <QVariant>

#include "app/background_processes/update_messages.h"
#include "common/qt_text.h"
#include "common/text.h"
#include "engine/device_kind.h"
#include "engine/job.h"

namespace tandrel::app {

using namespace std::chrono_literals;
using device::CancelledError;
using device::DeviceError;
using device::ZentrikModuleUpdate;

namespace {

using tandrel::qtext;

// A message from the client with its optional line end, as one piece of text.
QString qtext(std::string_view text, std::optional<std::string_view> end) {
    return qtext(std::string(text).append(end.value_or("")));
}

// An empty path becomes no value, so an update request holds a value only for the files that were
// picked.
std::optional<std::string> chosen(const QString& path) {
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
}

}  // namespace

SerialWorker::SerialWorker(QObject* parent, device::ModuleUpdateEnvironment env)
    : QThread(parent),
      _port_lister(env.ports ? env.ports : device::system_port_lister()),
      _logger(tandrel::logging::get("SerialWorker")) {
    qRegisterMetaType<engine::Failure>();
    qRegisterMetaType<engine::Event>();
    env.ports = _port_lister;
    engine::UnitSettings settings = engine::unit_settings(env);
    // Every acknowledged block moves the window's bar.
    settings.progress_interval = std::chrono::milliseconds(0);
    engine::UnitMessages messages;
    messages.connect_msg = [this](std::string_view text, std::optional<std::string_view> end) {
        emit connection_msg(qtext(text, end));
    };
    messages.update_msg = [this](std::string_view text, std::optional<std::string_view> end) {
        emit update_console(qtext(text, end));
    };
    messages.module_output = [this](std::string_view text, std::optional<std::string_view> end) {
        emit serial_console(qtext(text, end));
    };
    // The BLE procedure's own progress lines go to standard output, as the command-line tool's do.
    messages.ble_output = [](std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    };
    messages.ble_answer = [this](std::string_view which, std::string_view text) {
        _ble_answers.emplace_back(which, text);
    };
    _unit = std::make_unique<engine::Unit>(
        engine::UnitPorts{}, std::move(settings),
        [this](const engine::Event& event) { on_unit_event(event); }, std::move(messages));
    _unit->set_stop_token(_stop.get_token());
}

// The bounded wait is made once, either here or in shutdown(). run() releases _ended a single
// time, so a second wait after a successful one would use up its whole time-out for nothing.
SerialWorker::~SerialWorker() {
    request_stop();
    if (!_shutdown_waited.exchange(true) && isRunning() &&
        !wait_for_loop_end(THREAD_TERMINATE_DELAY_MS)) {
        _logger->error("the device worker did not end within {} ms", THREAD_TERMINATE_DELAY_MS);
    }
    // With the port closed nothing is left that can hold the thread; a QThread deleted while
    // running would abort the process.
    wait();
    join_loop_end();
}

// run() passes through this same mutex just before it releases _ended. Locking it after wait()
// guarantees that everything the worker wrote up to that point is visible to the calling thread.
void SerialWorker::join_loop_end() {
    std::lock_guard lock(_endMutex);
}

// --- requests (GUI thread) ---

void SerialWorker::connect_device(const QString& serialPortName,
                                  const QJsonObject& serialPortDetail) {
    const QJsonValue chip = serialPortDetail.value(QStringLiteral("ChipType"));
    // A missing or non-string ChipType is handed on as an empty string, which leaves the refusal
    // to the one check in connect_device_chip().
    connect_device_chip(serialPortName, chip.isString() ? chip.toString() : QString());
}

void SerialWorker::connect_device(const QString& serialPortName,
                                  const QVariantMap& serialPortDetail) {
    const QVariant chip = serialPortDetail.value(QStringLiteral("ChipType"));
    connect_device_chip(serialPortName,
                        chip.typeId() == QMetaType::QString ? chip.toString() : QString());
}

void SerialWorker::connect_device_chip(const QString& serialPortName, const QString& chipType) {
    Request request;
    if (chipType == QLatin1String(device::CHIP_TYPE_MODULE)) {
        request.state = SerialState::CONNECT;
    } else if (chipType == QLatin1String(device::CHIP_TYPE_BLE)) {
        request.state = SerialState::CONNECT_BLE;
    } else {
        // Thrown on the caller's thread before anything is queued, so a bad chip type leaves the
        // worker and its current connection as they were.
        throw WorkerRequestError("invalid chip_type");
    }
    request.port_name = serialPortName.toStdString();
    request.chip_type = chipType.toStdString();
    enqueue(std::move(request));
}

void SerialWorker::set_pending_update(const QString& userAppPath, const QString& networkInfoPath,
                                      const QString& systemImagePath) {
    set_pending_update(userAppPath, networkInfoPath, systemImagePath, AfterImages{});
}

void SerialWorker::set_pending_update(const QString& userAppPath, const QString& networkInfoPath,
                                      const QString& systemImagePath, const AfterImages& after) {
    // Requests carry their files, so one made while the module is busy simply waits its turn.
    const SerialState s = state();
    if (s != SerialState::HOLD_BOOTLOADER && s != SerialState::UPDATE &&
        s != SerialState::LOG_LOAD && s != SerialState::LOG_PURGE) {
        throw WorkerRequestError("No module is connected: cannot update it now");
    }
    Request request;
    request.state = SerialState::UPDATE;
    request.user_app = chosen(userAppPath);
    request.network_info = chosen(networkInfoPath);
    request.system_image = chosen(systemImagePath);
    request.purge = after.purge;
    request.purge_copy = after.purge_copy.toStdString();
    request.boot = after.boot;
    request.network_info_source = after.network_info_source.toStdString();
    enqueue(std::move(request));
}

void SerialWorker::set_pending_update_ble(const QString& bleImagePath) {
    const SerialState s = state();
    // UPDATE_BLE is accepted too, because that job returns to IDLE_BLE, where the next queued
    // request is taken.
    if (s != SerialState::IDLE_BLE && s != SerialState::UPDATE_BLE) {
        throw WorkerRequestError("No BLE adapter is connected: cannot update it now");
    }
    Request request;
    request.state = SerialState::UPDATE_BLE;
    request.ble_image = bleImagePath.toStdString();
    enqueue(std::move(request));
}

// Needs an open module port when its turn comes: without one _do_boot() throws, and that ends the
// worker loop. After a boot the worker stays in LISTEN and takes no further requests.
void SerialWorker::perform_boot() {
    Request request;
    request.state = SerialState::BOOT;
    enqueue(std::move(request));
}

void SerialWorker::perform_log_purge(const QString& copy_path) {
    Request request;
    request.state = SerialState::LOG_PURGE;
    request.purge_copy = copy_path.toStdString();
    enqueue(std::move(request));
}

void SerialWorker::perform_log_load() {
    Request request;
    request.state = SerialState::LOG_LOAD;
    enqueue(std::move(request));
}

void SerialWorker::enqueue(Request request) {
    {
        std::lock_guard lock(_queueMutex);
        _serialStateQueue.push_back(std::move(request));
    }
    // Released after the push, so a worker woken by it finds the request. The semaphore only
    // shortens idle waits and does not count work: a request taken straight after a job leaves its
    // permit behind, which merely makes one later idle pass return at once.
    _sem.release();
}

std::optional<SerialWorker::Request> SerialWorker::take_request() {
    std::lock_guard lock(_queueMutex);
    if (_serialStateQueue.empty()) return std::nullopt;
    Request r = std::move(_serialStateQueue.front());
    _serialStateQueue.pop_front();
    return r;
}

// The flag is cleared before the semaphore is released, so an idle worker that wakes up sees it
// and leaves the loop. Repeated calls do no harm.
void SerialWorker::request_stop() {
    _running = false;
    _stop.request_stop();
    _sem.release();
}

bool SerialWorker::shutdown(int timeout_ms) {
    request_stop();
    // A repeated call does not wait again; it only reports whether the thread is gone by now.
    if (_shutdown_waited.exchange(true)) return isFinished() || !isRunning();
    // A worker whose thread never started has nothing to wait for.
    if (!isRunning()) return true;
    if (!wait_for_loop_end(timeout_ms)) {
        _logger->warn("the device worker did not end within {} ms", timeout_ms);
        // The thread is still running at this point. The destructor will then skip its bounded
        // wait and block in wait() until the thread ends.
        return false;
    }
    // The loop has ended; only the return from run() is left.
    wait();
    join_loop_end();
    return true;
}

// Waits in two stages within one time budget. The first gives the loop a chance to stop by itself;
// then the port is closed from the calling thread, so that a pass blocked on it fails and the loop
// can end. A timeout_ms no longer than STOP_GRACE_MS is spent entirely on the first stage, leaving
// 0 ms after the close.
bool SerialWorker::wait_for_loop_end(int timeout_ms) {
    const int grace = std::min(timeout_ms, STOP_GRACE_MS);
    if (_ended.tryAcquire(1, grace)) return true;
    if (device::SerialPort* port = _open_port.load()) {
        _logger->warn("the device worker did not stop within {} ms: closing its port", grace);
        port->close();
    }
    return _ended.tryAcquire(1, timeout_ms - grace);
}

std::uint64_t SerialWorker::get_rounded_xmodem_file_size(std::istream& stream) {
    const std::uint64_t size = ZentrikModuleUpdate::get_xmodem_file_size(stream);
    // Measuring may leave the stream at its end with error bits set, and seekg() does nothing
    // while failbit is set, so clear() comes first. The rewind matters because _do_update() passes
    // the same handle on to update_image().
    stream.clear();
    stream.seekg(0);
    const std::uint64_t block = DEFAULT_XMODEM_BLOCK_SIZE;
    // Rounds up to whole blocks: if the block were 1024 bytes, a size of 1500 would give 2048,
    // while 2048 would stay 2048 and 0 would stay 0.
    return (size + block - 1) / block * block;
}

// --- the loop (worker thread) ---

bool SerialWorker::is_idle(SerialState state) {
    // LISTEN is left out because its pass never returns normally, so there is no moment at which a
    // request could be taken.
    return state == SerialState::NOP || state == SerialState::HOLD_BOOTLOADER ||
           state == SerialState::IDLE_BLE;
}

void SerialWorker::run() {
    try {
        while (_running.load()) {
            SerialState next = run_pass(_serialState.load());
            if (is_idle(next)) {
                if (auto request = take_request()) {
                    _request = std::move(*request);
                    next = _request.state;
                    _run_owed = next == SerialState::UPDATE || next == SerialState::UPDATE_BLE ||
                                next == SerialState::LOG_PURGE;
                }
            }
            _serialState = next;
        }
    } catch (const CancelledError&) {
        _logger->debug("stopped during {}", static_cast<int>(_serialState.load()));
        if (_failure) emit step_failed(*_failure);
    } catch (const std::exception& e) {
        _logger->debug("{}", e.what());
        if (_failure) emit step_failed(*_failure);
        // After a stop request the user has already ended the connection: no error box.
        if (!_stop.stop_requested()) emit update_error(qtext(e.what()));
    }
    end_queued_runs();
    // The port is closed here, on the thread that used it, however the loop ended.
    _open_port = nullptr;
    _unit->close();
    { std::lock_guard lock(_endMutex); }
    _ended.release();
}

SerialWorker::SerialState SerialWorker::run_pass(SerialState state) {
    switch (state) {
        case SerialState::NOP:
            _sem.tryAcquire(1, static_cast<int>(IDLE_WAIT.count()));
            return SerialState::NOP;
        case SerialState::CONNECT:
            _connect(_request);
            return SerialState::HOLD_BOOTLOADER;
        case SerialState::UPDATE:
            _unit->settle_keep_alive();
            return _do_update(_request);
        case SerialState::HOLD_BOOTLOADER:
            _sem.tryAcquire(1, static_cast<int>(IDLE_WAIT.count()));
            if (_running.load()) unit_step([&] { _unit->keep_alive(); });
            return SerialState::HOLD_BOOTLOADER;
        case SerialState::CONNECT_BLE:
            _connect_ble(_request);
            return SerialState::IDLE_BLE;
        case SerialState::UPDATE_BLE:
            _do_update_ble(_request.ble_image);
            return SerialState::IDLE_BLE;
        case SerialState::IDLE_BLE:
            _sem.tryAcquire(1, static_cast<int>(IDLE_WAIT.count()));
            return SerialState::IDLE_BLE;
        case SerialState::BOOT:
            _unit->settle_keep_alive();
            _do_boot();
            return SerialState::LISTEN;
        case SerialState::LISTEN:
            // Relays until the port fails or a stop ends it; both leave by an exception.
            unit_step([&] { _unit->relay_output(); });
            throw DeviceError("The module's output ended");
        case SerialState::LOG_LOAD:
            _unit->settle_keep_alive();
            _do_log_load();
            return SerialState::HOLD_BOOTLOADER;
        case SerialState::LOG_PURGE:
            _unit->settle_keep_alive();
            _do_log_purge(_request.purge_copy);
            return SerialState::HOLD_BOOTLOADER;
    }
    throw DeviceError("unknown worker state");
}

void SerialWorker::report_retries() {
    const int retries = _unit->retries();
    if (retries > _retries_reported) emit update_retry(retries - _retries_reported);
    _retries_reported = retries;
}

void SerialWorker::on_unit_event(const engine::Event& event) {
    report_retries();
    if (event.kind == engine::EventKind::STEP) {
        // A step starting is the end of the one before it.
        step_ended();
        if (event.step == engine::Step::PURGE || event.step == engine::Step::BOOT) images_ended();
        if (event.role || event.step == engine::Step::PURGE || event.step == engine::Step::BOOT)
            _open_step = event.step;
        if (event.role && event.role != engine::ImageRole::BLE) _progress_dots = true;
        if (event.step == engine::Step::PURGE)
            emit update_console(QStringLiteral("Purging logs\n"));
        if (event.step == engine::Step::BOOT)
            emit update_console(QStringLiteral("Booting device\n"));
    }
    if (event.kind == engine::EventKind::STEP && event.step == engine::Step::CAPTURE) {
        _open_port = _unit->client().serial_port();
        if (_announce_on_capture) {
            _announce_on_capture = false;
            emit port_found(_found_display_name);
            emit update_chip_type(_found_chip_type);
        }
    } else if (event.kind == engine::EventKind::PROGRESS && event.done == 0 && event.role) {
        // An image starts: its size in whole blocks (for the BLE adapter, what it will receive).
        emit update_step_begin(qtext(update_step_begin_message(event.image_name, event.total)));
    } else if (event.kind == engine::EventKind::PROGRESS && event.done > 0) {
        emit update_progress(static_cast<quint64>(event.done));
        if (_progress_dots && event.done % 10240 == 0) emit update_console(QStringLiteral("."));
    }
}

void SerialWorker::_connect(const Request& request) {
    _open_port = nullptr;
    _unit->close();
    std::string port = request.port_name;
    const bool automatic = port == PORT_AUTO;
    if (automatic) {
        _logger->debug("Auto detecting port");
        port = _unit->client().detect_port();
    }
    _serialPortName = port;

    const device::PortMap ports = _unit->client().get_ports();
    const auto it = std::find_if(ports.begin(), ports.end(),
                                 [&](const auto& entry) { return entry.first == port; });
    const device::ZentrikUSBDevice* entry = it != ports.end() ? it->second : &device::DEV_UNKNOWN;
    const engine::DeviceKind* kind = engine::device_kind(*entry);
    _unit->set_ports({{}, port, {}, kind && kind->has_bootloader ? kind : &engine::KIT});
    _retries_reported = 0;

    // A named port that left the map meanwhile keeps the chip type it was requested with.
    std::string chip = device::CHIP_TYPE_MODULE;
    if (!automatic) chip = entry->ChipType.value_or(request.chip_type);
    _found_display_name = qtext(entry->DisplayName);
    _found_chip_type = qtext(chip);
    _announce_on_capture = true;
    unit_step([&] { _unit->connect(BAUD_RATE); });
    emit update_module_id(qtext(_unit->module_id()));
    emit update_reg_code(qtext(_unit->registration_code()));
    emit update_module_type(qtext(strip(entry->DisplayName)));
    _do_log_load();
    // Idle before the window hears of it: an update requested at once must find the worker
    // ready, not still connecting.
    _serialState = SerialState::HOLD_BOOTLOADER;
    emit device_connected();
}

void SerialWorker::_connect_ble(const Request& request) {
    _open_port = nullptr;
    _unit->close();
    _serialPortName = request.port_name;
    emit update_module_id(QString());
    emit update_reg_code(QString());
    const device::PortMap ports = _unit->client().get_ports();
    const auto it = std::find_if(ports.begin(), ports.end(), [&](const auto& entry) {
        return entry.first == request.port_name;
    });
    if (it == ports.end()) {
        throw DeviceError("The BLE adapter at " + request.port_name +
                          " is no longer plugged in. Plug it in and connect again.");
    }
    emit update_module_type(qtext(it->second->DisplayName));
    emit update_chip_type(qtext(it->second->ChipType.value_or(request.chip_type)));
    _serialState = SerialState::IDLE_BLE;  // as for a module: ready before it is announced
    emit device_connected();
}

SerialWorker::SerialState SerialWorker::_do_update(const Request& request) {
    // The images are read once, before the module is touched: what goes in is these bytes, each
    // piece (merged files split) under its role's command as the engine decides it for every
    // front end. An empty or unreadable image ends the request before the first byte is sent.
    engine::JobRequest choices;
    const auto choice = [](const std::optional<std::string>& path) {
        return path ? std::optional<engine::ImageChoice>(engine::ImageChoice{*path, {}, "file"})
                    : std::nullopt;
    };
    choices.system_image = choice(request.system_image);
    choices.user_app = choice(request.user_app);
    choices.network_info = choice(request.network_info);
    if (choices.network_info && !request.network_info_source.empty())
        choices.network_info->source = request.network_info_source;
    choices.purge_logs = request.purge;
    choices.purge_copy = request.purge_copy;
    choices.boot = request.boot;
    bool boot = false;
    try {
        as_run([&] {
            const engine::Job job = engine::prepare_job(choices);
            boot = job.boot;
            for (const auto& piece : job.module_images) {
                emit update_begin(qtext(update_begin_message(piece.name)));
            }
            // The engine's sequence after connect; the Unit's events become the signals as it
            // goes.
            _images_pending = true;
            _images_announced = !job.module_images.empty();
            unit_step([&] { engine::run_job_steps(*_unit, job); });
            step_ended();
            images_ended();
        });
    } catch (const engine::StepFailed& e) {
        if (e.failure().step != engine::Step::PURGE) throw;
        purge_failed(e.failure());
        return SerialState::HOLD_BOOTLOADER;
    }
    return boot ? SerialState::LISTEN : SerialState::HOLD_BOOTLOADER;
}

void SerialWorker::end_queued_runs() {
    auto pending = [this] {
        std::lock_guard lock(_queueMutex);
        std::deque<Request> left;
        left.swap(_serialStateQueue);
        return left;
    }();
    if (_run_owed) pending.push_front(_request);
    _run_owed = false;
    for (const Request& request : pending) {
        const bool purge = request.state == SerialState::LOG_PURGE;
        if (request.state != SerialState::UPDATE && request.state != SerialState::UPDATE_BLE &&
            !purge)
            continue;
        _unit->begin_run();
        const bool unplugged = _unit->unplugged();
        emit_result(
            engine::run_result(*_unit, std::chrono::system_clock::now(),
                               engine::Failure{purge ? engine::Step::PURGE : engine::Step::WAITING,
                                               unplugged ? engine::FailureKind::UNPLUGGED
                                                         : engine::FailureKind::CANCELLED,
                                               {},
                                               std::nullopt}),
            purge);
    }
}

void SerialWorker::emit_result(const engine::Event& result, bool purge) {
    if (purge)
        emit purge_ended(result);
    else
        emit run_ended(result);
}

void SerialWorker::_do_boot() {
    auto* port = _unit->client().serial_port();
    if (!port || !port->is_open()) throw DeviceError("no serial port open");
    unit_step([&] { _unit->boot(); });
    step_ended();
}

void SerialWorker::_do_log_load() {
    try {
        const auto bytes = unit_step([&] { return _unit->read_log(); });
        emit log_load(QByteArray(reinterpret_cast<const char*>(bytes.data()),
                                 static_cast<qsizetype>(bytes.size())));
        emit log_processing_done();
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
        emit log_processing_done();
        throw;
    }
}

void SerialWorker::_do_log_purge(const std::string& copy_path) {
    // The RESULT first: the window is back to CONNECTED once the purge's end is told.
    try {
        as_run([&] { unit_step([&] { _unit->purge(copy_path); }); }, true);
    } catch (const engine::StepFailed& e) {
        purge_failed(e.failure());
        return;
    }
    step_ended();
}

void SerialWorker::report_purge_copy() {
    if (const auto& copy = _unit->purge_copy()) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(copy->path, ec);
        emit purge_copy_kept(qtext(copy->path), ec ? qint64(-1) : qint64(size),
                             qtext(copy->sha256));
    }
}

void SerialWorker::purge_failed(const engine::Failure& failure) {
    // A purge refused, or not done for want of its copy, ends this request only: the module is
    // still connected.
    _open_step.reset();
    report_purge_copy();
    _failure.reset();
    emit step_failed(failure);
    if (failure.kind == engine::FailureKind::PURGE_REFUSED) {
        emit update_error(QStringLiteral("Failed to purge logs\n"));
    } else {
        std::string text = engine::describe_failure(failure);
        if (!text.empty()) text[0] = static_cast<char>(std::toupper(text[0]));
        emit update_error(qtext(text + "\n"));
    }
    emit log_processing_done();
}

void SerialWorker::step_ended() {
    if (!_open_step) return;
    const engine::Step step = *_open_step;
    _open_step.reset();
    if (step == engine::Step::PURGE) {
        report_purge_copy();
        emit log_load(QByteArray());
        emit log_processing_done();
    } else if (step == engine::Step::BOOT) {
        emit booted();
    } else if (!_unit->images_sent().empty()) {
        // One image went in whole.
        const engine::SentImage& sent = _unit->images_sent().back();
        emit image_sent(QString::fromLatin1(engine::role_name(sent.role)), qtext(sent.name),
                        static_cast<qint64>(sent.size), qtext(sent.sha256));
    }
}

void SerialWorker::images_ended() {
    if (!_images_pending) return;
    _images_pending = false;
    _progress_dots = false;
    if (_images_announced) emit update_console(QStringLiteral("\n==========Done==========\n"));
    emit update_complete();
}

}  // namespace tandrel::app
