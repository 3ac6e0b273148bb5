#pragma once
// What one plugged-in unit needs while the station programs it: its bootloader client and port,
// its BLE adapter update, the steps of the job, progress and the run's result. It runs on its
// own thread; a stop request (Stop, Ctrl-C, unplug) ends it the safe way within a second.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "tools/ble/ble_update.h"
#include "station/events.h"
#include "station/job.h"
#include "tools/device/module_update.h"

namespace tandrel::station {

// The ports of one USB device as the station sees it.
struct UnitPorts {
    std::string slot;          // USB location without the interface, e.g. 1-1.4
    std::string module_port;   // the module's bootloader port
    bool corvane = false;      // a Corvane: its BLE adapter sits in the same slot
};

struct SessionSettings {
    std::shared_ptr<device::PortLister> ports;
    device::ModuleUpdateTiming timing;
    ble::BleUpdateTiming ble_timing;
    // The data folder whose units/ sub-folder keeps a log before a purge (history/unit_folder.h);
    // empty: <AppLocalData>.
    std::filesystem::path units_root;
    // Shortest time between two progress events of one unit.
    std::chrono::milliseconds progress_interval{250};
};

class UnitSession {
  public:
    using EventFn = std::function<void(Event)>;

    UnitSession(UnitPorts ports, const Job& job, SessionSettings settings, EventFn on_event);

    // Runs the job's steps and emits STEP, PROGRESS and exactly one RESULT event.
    void run(std::stop_token stop);

    // The monitor saw the unit's ports go: the stop that follows is reported as "unplugged".
    void mark_unplugged() { _unplugged = true; }

    const UnitPorts& ports() const { return _ports; }
    // After run(): the run ended because the unit was unplugged (its port was seen gone).
    bool ended_unplugged() const { return _ended_unplugged; }

  private:
    void step(const char* name);
    void program_image(const char* kind, const JobImage& image, device::ZentrikModuleUpdate& module);
    void update_ble(std::stop_token stop);
    void purge(device::ZentrikModuleUpdate& module);
    bool module_port_listed() const;
    std::string adapter_port() const;
    void progress(std::uint64_t done, bool force = false);

    UnitPorts _ports;
    const Job& _job;
    SessionSettings _settings;
    EventFn _emit;
    std::atomic<bool> _unplugged{false};
    bool _ended_unplugged = false;

    std::string _module_id;
    std::string _step;
    std::uint64_t _total = 0;
    std::uint64_t _last_done = 0;
    std::chrono::steady_clock::time_point _last_progress{};
    std::vector<std::string> _done;
    std::string _purge_copy_path, _purge_copy_sha256;
};

// The slot of a USB location: "1-1.4:1.3" -> "1-1.4".
std::string slot_of(const std::string& location);
// The catalogue entry of a port (none for ports of other makers or without a USB identity).
const device::ZentrikUSBDevice* catalogue_entry(const device::PortInfo& port);

}  // namespace tandrel::station
