#pragma once
// Serial port enumeration: what the operating system lists, plus simulated devices registered in a
// per-user folder, so that starting a simulator is plugging a device in.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging.h"

namespace tandrel::device {

struct PortInfo {
    std::string device;  // path the port is opened by, e.g. /dev/ttyUSB0
    std::optional<int> vid;
    std::optional<int> pid;
    std::optional<std::string>
        location;  // "<bus>-<port path>:<config>.<interface>", e.g. 1-1.2:1.3
    // Tells this plugging of a device from an earlier one at the same path and location (the USB
    // device number on Linux, the registering process for a simulated port); empty when the
    // platform does not say. Not part of equality: it names the plugging, not the port.
    std::string plug_id;
    bool operator==(const PortInfo& other) const {
        return device == other.device && vid == other.vid && pid == other.pid &&
               location == other.location;
    }
};

class PortLister {
  public:
    virtual ~PortLister() = default;
    virtual std::vector<PortInfo> list_ports() const = 0;
};

// Linux: every serial port under <root>/class/tty that has a device behind it, USB ports with
// their IDs and location. The root is a parameter so tests can use fixture trees.
class SysfsPortLister : public PortLister {
  public:
    explicit SysfsPortLister(std::filesystem::path sysfs_root = "/sys",
                             std::filesystem::path dev_root = "/dev");
    std::vector<PortInfo> list_ports() const override;

  private:
    std::filesystem::path _root;
    std::filesystem::path _dev;
};

// One registration file of a simulated port: the port and the process that registered it.
struct PortRegistration {
    PortInfo port;
    std::optional<long long> owner_pid;
};
// Reads the text of a registration file. Throws std::invalid_argument naming what is wrong (not
// JSON, no device, an identity outside 0..0xFFFF, ...).
PortRegistration parse_port_registration(std::string_view text);

// Simulated ports: one JSON file per port, {"device": ..., "vid": ..., "pid": ..., "location": ...,
// "owner_pid": <registering process>}. Files whose device or owner is gone are skipped silently,
// malformed ones with a warning.
class VirtualPortLister : public PortLister {
  public:
    explicit VirtualPortLister(std::filesystem::path folder,
                               tandrel::logging::Logger logger = nullptr);
    std::vector<PortInfo> list_ports() const override;

  private:
    std::filesystem::path _folder;
    tandrel::logging::Logger _logger;
};

// Lists the ports of several listers in order, dropping later duplicates of a device path.
class CombinedPortLister : public PortLister {
  public:
    explicit CombinedPortLister(std::vector<std::shared_ptr<PortLister>> listers);
    std::vector<PortInfo> list_ports() const override;

  private:
    std::vector<std::shared_ptr<PortLister>> _listers;
};

// $TANDREL_VIRTUAL_PORTS, else <runtime dir>/tandrel/ports ($XDG_RUNTIME_DIR, else
// /tmp/tandrel-<uid>).
std::filesystem::path virtual_ports_folder();

// The sysfs tree ports are listed from: $TANDREL_SYSFS_ROOT (tests point it at a fixture), else
// "/sys".
std::filesystem::path sysfs_root();

// The operating system's own ports plus the registered simulated ones. $TANDREL_SYSFS_ROOT
// replaces /sys (tests use an empty or fixture tree).
std::shared_ptr<PortLister> system_port_lister();

// The host operating system's name as uname reports it ("Linux", "Darwin", ...).
std::string host_os_name();

// Registers a simulated port while alive (plugged in); the destructor unregisters it (unplugged).
// The file appears atomically, so a concurrent enumeration never reads half of it.
class VirtualPortRegistration {
  public:
    VirtualPortRegistration(const std::filesystem::path& folder, const PortInfo& port);
    ~VirtualPortRegistration();
    VirtualPortRegistration(const VirtualPortRegistration&) = delete;
    VirtualPortRegistration& operator=(const VirtualPortRegistration&) = delete;
    const std::filesystem::path& file() const { return _file; }
    // Unregisters now (idempotent).
    void remove();

  private:
    std::filesystem::path _file;
};

}  // namespace tandrel::device
