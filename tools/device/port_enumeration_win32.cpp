// Port enumeration on Windows: SetupAPI lists the COM ports with their USB identity; simulated
// ports register in %LOCALAPPDATA%\Tandrel\ports.
#include <windows.h>
// After windows.h:
#include <cfgmgr32.h>
#include <devguid.h>
#include <setupapi.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <regex>

#include <fmt/format.h>

#include "common/win32_text.h"
#include "tools/device/port_enumeration.h"
#include "tools/device/port_platform.h"

namespace fs = std::filesystem;

namespace tandrel::device {

namespace {

// How far up the device tree a COM port's USB location is looked for: an FTDI port sits under
// its USB device, a composite device's port under its interface and then the device.
constexpr int LOCATION_PARENTS = 3;

// The first string of a REG_SZ or REG_MULTI_SZ device property, or empty.
std::wstring device_property(HDEVINFO set, SP_DEVINFO_DATA& data, DWORD property) {
    DWORD type = 0, size = 0;
    ::SetupDiGetDeviceRegistryPropertyW(set, &data, property, &type, nullptr, 0, &size);
    if (size == 0) return {};
    std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
    if (!::SetupDiGetDeviceRegistryPropertyW(set, &data, property, &type,
                                             reinterpret_cast<BYTE*>(buffer.data()), size,
                                             nullptr)) {
        return {};
    }
    return std::wstring(buffer.c_str());
}

// The "PortName" value of the device's key: "COM5" (or "LPT1" for a printer port).
std::wstring port_name(HDEVINFO set, SP_DEVINFO_DATA& data) {
    HKEY key = ::SetupDiOpenDevRegKey(set, &data, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) return {};
    wchar_t value[256] = {};
    DWORD size = sizeof value - sizeof(wchar_t), type = 0;
    LONG r = ::RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(value),
                                &size);
    ::RegCloseKey(key);
    if (r != ERROR_SUCCESS || type != REG_SZ) return {};
    return value;
}

std::optional<int> hex_field(const std::string& text, const char* key) {
    auto at = text.find(key);
    if (at == std::string::npos) return std::nullopt;
    std::string digits = text.substr(at + std::char_traits<char>::length(key), 4);
    if (digits.size() != 4 || !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
        return std::nullopt;
    }
    return std::stoi(digits, nullptr, 16);
}

// "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(1)#USBMI(3)" -> bus 1, ports "2.1", interface 3.
struct UsbPath {
    int bus = 0;
    std::string ports;
    std::optional<int> mi_number;
};

std::optional<UsbPath> parse_location_path(const std::string& path) {
    static const std::regex step(R"((USBROOT|USBMI|USB)\((\d+)\))");
    UsbPath usb;
    bool rooted = false;
    for (auto it = std::sregex_iterator(path.begin(), path.end(), step); it != std::sregex_iterator();
         ++it) {
        const std::string kind = (*it)[1];
        const int n = std::stoi((*it)[2]);
        if (kind == "USBROOT") {
            rooted = true;
            usb.bus = n + 1;
        } else if (kind == "USB") {
            usb.ports += (usb.ports.empty() ? "" : ".") + std::to_string(n);
        } else {
            usb.mi_number = n;
        }
    }
    if (!rooted || usb.ports.empty()) return std::nullopt;
    return usb;
}

// The USB location of a device node or of the nearest parent that has one.
std::optional<UsbPath> usb_location(DEVINST node) {
    for (int level = 0; level <= LOCATION_PARENTS; ++level) {
        wchar_t buffer[1024] = {};
        ULONG size = sizeof buffer - sizeof(wchar_t);
        ULONG type = 0;
        if (::CM_Get_DevNode_Registry_PropertyW(node, CM_DRP_LOCATION_PATHS, &type, buffer, &size,
                                                0) == CR_SUCCESS) {
            if (auto usb = parse_location_path(win32::narrow(buffer))) return usb;
        }
        DEVINST parent = 0;
        if (::CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) break;
        node = parent;
    }
    return std::nullopt;
}

// Every COM port Windows knows to be present, with VID, PID and a location in the Linux form
// "<bus>-<ports>:1.<interface>" (the configuration is not reported; 1 is the usual one).
class SetupApiPortLister : public PortLister {
  public:
    std::vector<PortInfo> list_ports() const override {
        std::vector<PortInfo> ports;
        HDEVINFO set = ::SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
        if (set == INVALID_HANDLE_VALUE) {
            _logger->debug("no port listing: {}", win32::error_text(::GetLastError()));
            return ports;
        }
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof data;
        for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &data); ++i) {
            std::string name = win32::narrow(port_name(set, data));
            if (name.rfind("COM", 0) != 0) continue;  // printer ports share the class
            PortInfo info;
            info.device = name;
            const std::string hardware_id = win32::narrow(device_property(set, data, SPDRP_HARDWAREID));
            _logger->debug("{}: {} ({})", name,
                           win32::narrow(device_property(set, data, SPDRP_FRIENDLYNAME)),
                           hardware_id);
            // "USB\VID_0403&PID_6001", "FTDIBUS\VID_0403+PID_6001+...", "...&MI_03".
            info.vid = hex_field(hardware_id, "VID_");
            info.pid = hex_field(hardware_id, "PID_");
            if (info.vid && info.pid) {
                auto usb = usb_location(data.DevInst);
                // A composite device's interface: "MI_03" in the hardware ID, or the path's USBMI.
                int mi_number = usb && usb->mi_number ? *usb->mi_number : 0;
                if (auto mi = hardware_id.find("MI_");
                    mi != std::string::npos && mi + 5 <= hardware_id.size() &&
                    std::isxdigit(static_cast<unsigned char>(hardware_id[mi + 3])) &&
                    std::isxdigit(static_cast<unsigned char>(hardware_id[mi + 4]))) {
                    mi_number = std::stoi(hardware_id.substr(mi + 3, 2), nullptr, 16);
                }
                info.location = usb ? fmt::format("{}-{}:1.{}", usb->bus, usb->ports, mi_number)
                                    : fmt::format("USB:1.{}", mi_number);
            } else {
                info.vid.reset();
                info.pid.reset();
            }
            ports.push_back(std::move(info));
        }
        ::SetupDiDestroyDeviceInfoList(set);
        std::sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) {
            return natural_less(a.device, b.device);
        });
        return ports;
    }

  private:
    tandrel::logging::Logger _logger = tandrel::logging::get("PortEnumeration");
};

}  // namespace

namespace port_platform {

std::optional<std::string> read_registration(const fs::path& file, std::string& why) {
    HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;  // unregistered meanwhile
    std::string text;
    bool regular = ::GetFileType(h) == FILE_TYPE_DISK;
    if (regular) {
        text.resize(MAX_REGISTRATION_BYTES + 1);
        std::size_t got = 0;
        DWORD n = 0;
        while (got < text.size() &&
               ::ReadFile(h, text.data() + got, static_cast<DWORD>(text.size() - got), &n,
                          nullptr) &&
               n > 0) {
            got += n;
        }
        text.resize(got);
        if (got > MAX_REGISTRATION_BYTES) why = "larger than a registration";
    }
    ::CloseHandle(h);
    if (!regular || !why.empty()) return std::nullopt;
    return text;
}

bool device_present(const std::string& device) {
    std::wstring name = win32::widen(device);
    if (name.rfind(L"\\\\.\\", 0) == 0) name.erase(0, 4);
    wchar_t target[1024];
    if (::QueryDosDeviceW(name.c_str(), target, static_cast<DWORD>(std::size(target))) != 0) {
        return true;
    }
    // Wine maps COM ports through its dosdevices folder, which QueryDosDevice does not see: an
    // open without any access right finds them there. Only "not found" counts as unplugged.
    HANDLE h = ::CreateFileW((L"\\\\.\\" + name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        ::CloseHandle(h);
        return true;
    }
    const DWORD error = ::GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

bool process_gone(long long pid) {
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!h) return ::GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
    bool ended = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    ::CloseHandle(h);
    return ended;
}

long long current_process_id() {
    return static_cast<long long>(::GetCurrentProcessId());
}

void make_private_folder(const fs::path& folder) {
    // Under %LOCALAPPDATA% the inherited permissions already keep other users out.
    fs::create_directories(folder);
}

std::string untrusted_folder_reason(const fs::path&) {
    return {};  // a per-user folder: see make_private_folder
}

std::string registration_stem(const std::string& device) {
    // "COM5.json" would name the port itself: Windows reserves device names, extension or not.
    std::string stem = "port-" + device;
    if (device.rfind("\\\\.\\", 0) == 0) stem = "port-" + device.substr(4);
    std::replace_if(
        stem.begin(), stem.end(), [](char c) { return c == '\\' || c == '/' || c == ':'; }, '-');
    return stem;
}

}  // namespace port_platform

fs::path virtual_ports_folder() {
    if (auto env = win32::environment("TANDREL_VIRTUAL_PORTS"); !env.empty()) {
        return fs::path(win32::widen(env));
    }
    fs::path local = fs::path(win32::widen(win32::environment("LOCALAPPDATA")));
    if (local.empty()) local = fs::path(win32::widen(win32::environment("USERPROFILE"))) / L"AppData" / L"Local";
    return local / L"Tandrel" / L"ports";
}

fs::path sysfs_root() {
    return {};  // Windows has no sysfs; kept so callers need no platform test
}

std::shared_ptr<PortLister> system_port_lister() {
    return std::make_shared<CombinedPortLister>(std::vector<std::shared_ptr<PortLister>>{
        std::make_shared<SetupApiPortLister>(),
        std::make_shared<VirtualPortLister>(virtual_ports_folder())});
}

std::string host_os_name() {
    return "Windows";
}

}  // namespace tandrel::device
