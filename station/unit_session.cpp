/*
 * Takes one unit through the job on the calling thread: capture the bootloader, read the identity,
 * program the images, purge the log and boot, with the optional steps chosen by the job. run()
 * drives the sequence; step() and progress() turn its position into events, using _step, _done,
 * _total and _last_done as shared state. A failure anywhere travels as an exception to run(),
 * which sorts it into unplugged, cancelled or failed and emits the RESULT. mark_unplugged() may be
 * called from another thread meanwhile, hence the atomic flag.
 */
#include "station/unit_session.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QString>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/text.h"
#include "history/unit_folder.h"
#include "tools/device/merged_image.h"
#include "tools/devlog/hex.h"

namespace tandrel::station {

using namespace std::chrono_literals;
using device::CancelledError;
using device::SerialError;

namespace {

// A just-plugged device node may lag its enumeration entry.
constexpr int OPEN_ATTEMPTS = 10;
// The tenth failure is rethrown without a wait, so ten attempts span nine waits, about 0.9 s.
constexpr auto OPEN_RETRY_WAIT = 100ms;
// A port error is told apart from an unplug by watching the enumeration this long.
constexpr auto UNPLUG_GRACE = 1000ms;
constexpr auto UNPLUG_POLL = 50ms;
constexpr int CAPTURE_RESET_ATTEMPTS = 5;
constexpr int PURGE_ATTEMPTS = 3;
// What surrounds a reply line: blanks and the line end.
constexpr std::string_view LINE_SPACE = " \t\r\n";

// The predicate is constantly false, so the wait ends by time or by a stop request. It does not
// tell which, so a caller that must react to a stop checks the token afterwards.
void sleep_or_stop(std::stop_token stop, std::chrono::milliseconds d) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, d, [] { return false; });
}

}  // namespace

// Without a colon, find() gives npos and the whole location is the slot.
std::string slot_of(const std::string& location) {
    return location.substr(0, location.find(':'));
}

const device::ZentrikUSBDevice* catalogue_entry(const device::PortInfo& port) {
    // The slot is read from the location, so a port without one is no unit.
    if (!port.location) return nullptr;
    const auto* entry = device::catalogue_entry(port, device::host_os_name());
    return entry == &device::DEV_UNKNOWN ? nullptr : entry;
}

// The job is kept by reference and must outlive the session.
UnitSession::UnitSession(UnitPorts ports, const Job& job, SessionSettings settings, EventFn on_event)
    : _ports(std::move(ports)), _job(job), _settings(std::move(settings)), _emit(std::move(on_event)) {
    if (!_settings.ports) _settings.ports = device::system_port_lister();
}

// A step counts as done when the next one begins, so a failing step stays in _step and out of
// _done. If the user app fails, steps_done ends with the step before it and the result's step
// names the user app.
void UnitSession::step(const char* name) {
    if (!_step.empty()) _done.push_back(_step);
    _step = name;
    Event e;
    e.kind = EventKind::STEP;
    e.slot = _ports.slot;
    e.port = _ports.module_port;
    e.module_id = _module_id;
    e.step = name;
    _emit(std::move(e));
}

void UnitSession::progress(std::uint64_t done, bool force) {
    const auto now = std::chrono::steady_clock::now();
    if (!force && done < _total && now - _last_progress < _settings.progress_interval) return;
    // An image's last block and the forced call after it can both report _total; the second is
    // dropped here. Zero is exempt, because it opens each new image.
    if (done == _last_done && _last_done != 0) return;  // the end is reported once
    _last_progress = now;
    _last_done = done;
    Event e;
    e.kind = EventKind::PROGRESS;
    e.slot = _ports.slot;
    e.port = _ports.module_port;
    e.module_id = _module_id;
    e.step = _step;
    e.done = std::min(done, _total);
    e.total = _total;
    _emit(std::move(e));
}

bool UnitSession::module_port_listed() const {
    for (const auto& port : _settings.ports->list_ports())
        if (port.device == _ports.module_port) return true;
    return false;
}

std::string UnitSession::adapter_port() const {
    for (const auto& port : _settings.ports->list_ports()) {
        const auto* entry = catalogue_entry(port);
        if (entry && entry->ChipType == device::CHIP_TYPE_BLE && slot_of(*port.location) == _ports.slot)
            return port.device;
    }
    return {};
}

void UnitSession::program_image(const char* kind, const JobImage& image,
                                device::ZentrikModuleUpdate& module) {
    step(kind);
    // A merged file is split into its segments, each programmed with its own command.
    const auto commands = device::build_update_commands(image.path.string(), std::nullopt, std::nullopt);
    for (const auto& command : commands) {
        std::uint64_t size = 0;
        if (command.handle) {
            size = device::ZentrikModuleUpdate::get_xmodem_file_size(*command.handle);
            // clear() precedes seekg(), which does nothing on a stream whose fail bit is set. The
            // rewind makes the upload start at the first byte.
            command.handle->clear();
            command.handle->seekg(0);
        } else {
            std::ifstream file(command.name, std::ios::binary);
            if (!file) throw device::DeviceError("Can't open " + command.name);
            size = device::ZentrikModuleUpdate::get_xmodem_file_size(file);
        }
        // XMODEM pads the last 128-byte block, so 10000 bytes count as 79 blocks, 10112 bytes.
        _total = (size + 127) / 128 * 128;
        _last_done = 0;
        progress(0, true);
        module.update_image(command.command, command.name, command.handle);
        progress(_total, true);
    }
}

void UnitSession::purge(device::ZentrikModuleUpdate& module) {
    step(STEP_PURGE);
    // The module logs nothing while in its bootloader, so this copy is exactly what the purge
    // erases.
    const auto bytes = devlog::hex_to_bytes(module.read_log_dump());
    if (!bytes.empty()) {
        const QString path = history::purge_copy_path(
            QString::fromStdString(_module_id), QDateTime::currentDateTimeUtc(),
            history::units_root(QString::fromStdString(_settings.units_root.string())));
        const QString folder = QFileInfo(path).path();
        QSaveFile file(path);
        const QByteArray data(reinterpret_cast<const char*>(bytes.data()),
                              static_cast<qsizetype>(bytes.size()));
        // The copy must be committed before the purge below may erase the log, so a failure at any
        // link of this chain throws. mkpath() comes first because QSaveFile creates its temporary
        // file in that folder; the final name appears on commit().
        if (!QDir().mkpath(folder) || !file.open(QIODevice::WriteOnly) ||
            file.write(data) != data.size() || !file.flush() || !file.commit())
            throw device::DeviceError("the log was not purged: a copy of it could not be kept in " +
                                      path.toStdString() + " (" + file.errorString().toStdString() +
                                      ")");
        _purge_copy_path = path.toStdString();
        _purge_copy_sha256 =
            QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex().toStdString();
    }
    for (int attempt = 1; attempt <= PURGE_ATTEMPTS; ++attempt) {
        if (module.purge_log()) return;
    }
    throw device::DeviceError("the module refused to purge its log");
}

void UnitSession::update_ble(std::stop_token stop) {
    step(STEP_BLE_IMAGE);
    const std::string port = adapter_port();
    if (port.empty())
        throw device::DeviceError("the unit's BLE adapter is not plugged in (interface 3 of " +
                                  _ports.slot + ")");
    ble::BleUpdateCallbacks callbacks;
    callbacks.step_begin = [this](std::uint64_t size) {
        _total = size;
        _last_done = 0;
        progress(0, true);
    };
    callbacks.progress = [this](std::uint64_t sent) { progress(sent); };
    ble::BleUpdate update(port, _job.ble_image->path.string(), callbacks, nullptr,
                          _settings.ble_timing);
    // Declared after update, so it is destroyed first and the callback cannot reach a dead object.
    // If a stop was already requested, the callback runs right here, before run().
    std::stop_callback on_stop(stop, [&update] { update.stop(); });
    update.run();
    progress(_total, true);
}

void UnitSession::run(std::stop_token stop) {
    const auto started_wall = std::chrono::system_clock::now();
    // The duration uses the steady clock, which a change of the system time does not disturb.
    const auto started = std::chrono::steady_clock::now();
    device::ModuleUpdateEnvironment env;
    env.ports = _settings.ports;
    env.timing = _settings.timing;
    device::ZentrikModuleUpdate module(nullptr, nullptr,
                                       [this](std::uint64_t count) { progress(count); }, nullptr,
                                       env);
    module.set_stop_token(stop);

    Event result;
    result.kind = EventKind::RESULT;
    result.slot = _ports.slot;
    result.port = _ports.module_port;
    result.started = started_wall;
    std::string registration_code;
    try {
        step(STEP_CAPTURE);
        for (int attempt = 1;; ++attempt) {
            try {
                module.open_serial_port(_ports.module_port, _job.baud);
                break;
            } catch (const SerialError& e) {
                // Only a missing device node is worth waiting for; another error, such as denied
                // access, ends the run at once.
                if (e.error_number() != ENOENT || attempt == OPEN_ATTEMPTS) throw;
            }
            sleep_or_stop(stop, OPEN_RETRY_WAIT);
            if (stop.stop_requested()) throw CancelledError();
        }
        device::CaptureOptions capture;
        capture.reset_kit = !_ports.corvane;
        capture.reset_attempts = CAPTURE_RESET_ATTEMPTS;
        module.capture_bootloader(_ports.module_port, _job.baud, capture);

        step(STEP_ID);
        // Events emitted before this point, including the one for STEP_ID, carry an empty module
        // id.
        _module_id = strip(module.get_id(), LINE_SPACE);
        registration_code = strip(module.get_regcode(), LINE_SPACE);

        if (_job.system_image) program_image(STEP_SYSTEM_IMAGE, *_job.system_image, module);
        if (_job.user_app) program_image(STEP_USER_APP, *_job.user_app, module);
        if (_job.network_info) program_image(STEP_NETWORK_INFO, *_job.network_info, module);
        if (_job.ble_image && _ports.corvane) update_ble(stop);
        if (_job.purge_logs) purge(module);
        // Booting comes last because the steps above talk to the bootloader, which the module
        // leaves here.
        if (_job.boot) {
            step(STEP_BOOT);
            if (auto* port = module.serial_port()) port->reset_input_buffer();
            module.jump_to_app();
        }
        if (!_step.empty()) _done.push_back(_step);
        _step.clear();
        result.result = Result::PASS;
    } catch (const std::exception& e) {
        // An unplug shows first as a port error or as the monitor's stop: both say "unplugged".
        bool unplugged = _unplugged.load();
        // Only a port error without a stop request is ambiguous, so only that one is watched. If
        // the port drops out of the list within the second, the result is "unplugged"; if it is
        // still listed after that, the port error's own text is reported.
        if (!unplugged && !stop.stop_requested() && dynamic_cast<const SerialError*>(&e)) {
            try {
                module.close();
            } catch (...) {
            }
            const auto until = std::chrono::steady_clock::now() + UNPLUG_GRACE;
            while (!unplugged && std::chrono::steady_clock::now() < until && !stop.stop_requested()) {
                unplugged = _unplugged.load() || !module_port_listed();
                if (!unplugged) sleep_or_stop(stop, UNPLUG_POLL);
            }
            unplugged = unplugged || _unplugged.load();
        }
        // Tested before the cancel case, because an unplug noticed by the station also arrives
        // with a stop request.
        if (unplugged) {
            _ended_unplugged = true;
            result.result = Result::FAIL;
            result.error = "unplugged";
        } else if (dynamic_cast<const CancelledError*>(&e) || stop.stop_requested()) {
            result.result = Result::CANCELLED;
        } else {
            result.result = Result::FAIL;
            result.error = e.what();
            if (result.error.empty()) result.error = "failed";
        }
        result.step = _step;
    }
    // An exception escaping from here would skip the RESULT event below.
    try {
        module.close();
    } catch (...) {
    }
    result.module_id = _module_id;
    result.registration_code = registration_code;
    result.steps_done = _done;
    result.purge_copy_path = _purge_copy_path;
    result.purge_copy_sha256 = _purge_copy_sha256;
    result.duration_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    result.time = std::chrono::system_clock::now();
    _emit(std::move(result));
}

}  // namespace tandrel::station
