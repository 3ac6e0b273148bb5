#pragma once
// One plugged-in device as the engine drives it: its bootloader client and port, its BLE adapter,
// the steps (connect, read the log, program an image of a role, update the BLE adapter, purge
// with its safety copy, boot, keep-alive, output relay) and what they report. One thread drives a
// Unit; only mark_unplugged() and the stop token may be used from others. Every wait ends within
// half a second of a stop request; a stop shows as the one cancellation, CancelledError.
// The module steps, the purge with its safety copy included, are plain C++ (also built for
// Windows); update_ble() and run_job() are in the QtCore part of the engine (library
// tandrel_engine), which the Windows build does not have.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/device_kind.h"
#include "engine/events.h"
#include "engine/job.h"
#include "tools/ble/ble_update.h"
#include "tools/device/module_update.h"

namespace tandrel::engine {

// The ports of one USB device.
struct UnitPorts {
    std::string slot;          // USB location without the interface ("1-1.4"); may be empty
    std::string module_port;   // the module's bootloader port; empty for a BLE adapter alone
    std::string adapter_port;  // the BLE adapter's port; empty: looked up in the slot when needed
    const DeviceKind* kind = &KIT;
};

struct UnitSettings {
    std::shared_ptr<device::PortLister> ports;  // default: the system's
    device::ModuleUpdateTiming timing;
    // The host's name for the catalogue and the D2XX loader of the kit reset; empty: the real
    // system's (the window's tests give a private port folder and no D2XX).
    std::string os_name;
    std::function<std::shared_ptr<device::D2xx>()> load_d2xx;
    ble::BleUpdateTiming ble_timing;
    // The data folder whose units/ sub-folder keeps a log before a purge; empty: data_folder()
    // (common/unit_folder.h).
    std::filesystem::path units_root;
    // Shortest time between two progress events.
    std::chrono::milliseconds progress_interval{250};
    // Autobaud attempts after the reset, instead of the kind's (a station gives up sooner).
    std::optional<int> capture_attempts;
    // How the bootloader is brought to listen, instead of the kind's (log_util, which may face
    // any module, asks its user for a reset until the module answers).
    std::optional<device::CaptureOptions> capture;
};

// How purge() goes about it, beyond keeping the copy in the unit folder.
struct PurgeOptions {
    // Where the copy goes instead, as the host named it to the user beforehand.
    std::filesystem::path copy_path;
    // Called with the log read (empty or not) once its copy is kept, before the purge command;
    // what it throws ends the step with nothing purged.
    std::function<void(const std::vector<std::uint8_t>& log)> before_purge;
    // The purge command is repeated until the module answers "purged" or "Fail" (or the stop),
    // instead of a few attempts: for a user who watches and may stop it.
    bool until_answered = false;
};

// The window's relays of the bootloader client's texts; each may be left empty.
struct UnitMessages {
    device::ZentrikModuleUpdate::MessageFn connect_msg;
    device::ZentrikModuleUpdate::MessageFn update_msg;
    device::ZentrikModuleUpdate::MessageFn module_output;
    std::function<void(std::string_view)> ble_output;
    // The BLE adapter's answers, decoded (see ble::BleUpdateCallbacks::answer).
    std::function<void(std::string_view which, std::string_view text)> ble_answer;
};

// The settings of a Unit whose bootloader client is built from `env` (its port listing, host
// name, D2XX loader and waits).
UnitSettings unit_settings(const device::ModuleUpdateEnvironment& env);

// A failure the engine itself detects (no adapter, a purge copy that could not be kept, ...).
class StepFailed : public std::runtime_error {
  public:
    explicit StepFailed(Failure failure);
    const Failure& failure() const { return _failure; }

  private:
    Failure _failure;
};

class Unit {
  public:
    using EventFn = std::function<void(const Event&)>;

    Unit(UnitPorts ports, UnitSettings settings, EventFn on_event, UnitMessages messages = {});
    ~Unit();
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    void set_stop_token(std::stop_token stop);
    // Aims the unit at another device (a new connection of the window's worker): the port is
    // closed and what the last device reported is forgotten. The client stays the same.
    void set_ports(UnitPorts ports);
    // A new run on the same device (the window's next Update Device on one connection): its
    // images, retries and purge copy start empty.
    void begin_run();

    // OPEN (retrying a device node that is not there yet), CAPTURE by the kind's rules, ID.
    void connect(unsigned baud);
    // connect() in two: OPEN and CAPTURE, then ID, for a host that reads only the log or asks
    // its user in between.
    void capture(unsigned baud);
    void identify();
    // LOG: the module's log, up to three attempts; silence after a failed attempt is that
    // failure, not an empty log.
    std::vector<std::uint8_t> read_log();
    // One image step: the piece's bytes under its role's command.
    void program(const ImagePiece& image);
    // BLE_IMAGE on the adapter of this unit.
    void update_ble(const ImagePiece& image);
    // PURGE: a fresh dump kept under the unit's folder with its SHA-256 (a name no other run
    // shares), then the purge. Nothing is purged when the copy cannot be kept. `copy_path`: where
    // the copy goes instead, as the host named it to the user beforehand.
    void purge(const std::filesystem::path& copy_path = {});
    void purge(const PurgeOptions& options);
    // BOOT: the module starts its application.
    void boot();
    // CHECK, right after boot(): reads the application's output line by line until `match`
    // accepts one or `within` has passed. Throws StepFailed (CHECK_FAILED, the last lines
    // printed as its detail) when none did.
    using LineMatcher = std::function<std::optional<CheckMatch>(const std::string& line)>;
    void check_output(const LineMatcher& match, std::chrono::milliseconds within);
    // While idle in the bootloader: "U" at most once a second, its replies drained.
    void keep_alive();
    // Before a step that reads replies: lets a keep-alive's answer arrive and drops it.
    void settle_keep_alive();
    // Relays the module's output to the messages' module_output until stopped or the port fails.
    void relay_output();
    void close();

    // From any thread: the unit's port was seen gone (or another unit took the slot); the stop
    // that follows is reported as that.
    void mark_unplugged() { _unplugged = true; }
    void mark_swapped() { _swapped = true; }
    bool unplugged() const { return _unplugged || _swapped; }

    // The failure an error thrown by a step stands for, at the step it happened in. After a port
    // error it watches the port list for up to a second to tell an unplug from a port failure.
    Failure failure_of(const std::exception& error);

    // The start of a RESULT event with what the unit has reported so far (done and total: how
    // far its last image got).
    Event result_event() const;
    void publish(Event event);

    const UnitPorts& ports() const { return _ports; }
    const std::string& module_id() const { return _module_id; }
    const std::string& registration_code() const { return _registration_code; }
    int retries() const { return _retries; }
    Step step() const { return _step; }
    const std::vector<SentImage>& images_sent() const { return _sent; }
    const std::optional<PurgeCopy>& purge_copy() const { return _purge_copy; }
    device::ZentrikModuleUpdate& client() { return *_client; }

  private:
    Event event(EventKind kind) const;
    void begin(Step step, std::optional<ImageRole> role = std::nullopt, std::string image = {});
    void progress(std::uint64_t done, bool force = false);
    bool port_listed(const std::string& port) const;
    std::string find_adapter_port() const;

    UnitPorts _ports;
    UnitSettings _settings;
    EventFn _emit;
    UnitMessages _messages;
    std::unique_ptr<device::ZentrikModuleUpdate> _client;
    std::stop_token _stop;
    std::atomic<bool> _unplugged{false};
    std::atomic<bool> _swapped{false};

    std::string _module_id, _registration_code;
    Step _step = Step::WAITING;
    std::optional<ImageRole> _role;
    std::string _image_name;
    int _retries = 0;
    std::uint64_t _total = 0, _last_done = 0;
    std::chrono::steady_clock::time_point _last_progress{};
    std::chrono::steady_clock::time_point _last_ping{};
    bool _ping_reply_pending = false;
    std::vector<SentImage> _sent;
    std::optional<PurgeCopy> _purge_copy;
    std::optional<CheckMatch> _check;
};

// The one sequence a unit goes through for a job: connect, the job's images in order, the BLE
// image (when the kind has an adapter), purge, boot. Emits STEP, PROGRESS and exactly one RESULT
// (also for a stop or an unplug), which it returns; the port is closed at the end.
Event run_job(Unit& unit, const Job& job, std::stop_token stop);

// The RESULT of a run on `unit` that started at `started` and ended now, with `failure` (none: a
// pass): what run_job returns, and what the window's worker reports for the runs it drives.
Event run_result(const Unit& unit, std::chrono::system_clock::time_point started,
                 const std::optional<Failure>& failure);

// The job's steps on a unit already connected (the part of run_job after connect): the images
// in order, the BLE image when the kind has an adapter, purge, boot. Throws at the first step
// that fails; Unit::failure_of types it. The window's Update Device runs this on its unit.
void run_job_steps(Unit& unit, const Job& job);

// Keeps `log` as the safety copy of a unit's log before a purge, under <units_root>/units/<ID>/,
// stamped with `when` and made unique for this run, with its SHA-256. Throws StepFailed
// (PURGE_COPY_FAILED) when it cannot be written whole.
PurgeCopy keep_purge_copy(const std::vector<std::uint8_t>& log, const std::string& module_id,
                          std::chrono::system_clock::time_point when,
                          const std::filesystem::path& units_root);

}  // namespace tandrel::engine
