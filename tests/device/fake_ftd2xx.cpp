// A stand-in for the FTDI D2XX library: plays devices by index from a config file and records
// every call, so the kit reset can be tested without the hardware or the closed library.
//
// $TANDREL_FAKE_D2XX_CONFIG names the config: one device per line,
//   <index> [desc=<text>] [busy=<k>] [open_error] [info_error] [bitmode_error] [trigger=<path>]
// busy=k fails the first k opens of that index; an index without a line does not exist. When the
// reset pin sequence (mask 0xF0, 0xF1, 0x00, mode 0x20) completes on a device with a trigger
// file, a line is appended to that file (module_sim --reset-trigger watches it).
// $TANDREL_FAKE_D2XX_LOG names the file each call is appended to, one line per call.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Status = std::uint32_t;
constexpr Status OK = 0;
constexpr Status INVALID_HANDLE = 1;
constexpr Status DEVICE_NOT_FOUND = 2;
constexpr Status DEVICE_NOT_OPENED = 3;
constexpr Status IO_ERROR = 4;

struct FakeDevice {
    std::string description;
    int busy = 0;
    bool open_error = false;
    bool info_error = false;
    bool bitmode_error = false;
    std::string trigger;
    int opens = 0;
};

struct Handle {
    int index;
    std::vector<std::pair<unsigned, unsigned>> modes;
};

std::mutex g_mutex;
std::string g_config_path;
std::map<int, FakeDevice> g_devices;

void log_call(const std::string& line) {
    const char* path = std::getenv("TANDREL_FAKE_D2XX_LOG");
    if (!path) return;
    std::ofstream(path, std::ios::app) << line << '\n';
}

// (Re)reads the config when its path changes; opens are counted per config.
void load_config() {
    const char* path = std::getenv("TANDREL_FAKE_D2XX_CONFIG");
    std::string p = path ? path : "";
    if (p == g_config_path) return;
    g_config_path = p;
    g_devices.clear();
    std::ifstream in(p);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        int index;
        if (!(words >> index)) continue;
        FakeDevice dev;
        std::string w;
        while (words >> w) {
            auto eq = w.find('=');
            std::string key = w.substr(0, eq);
            std::string value = eq == std::string::npos ? "" : w.substr(eq + 1);
            if (key == "desc") dev.description = value;
            if (key == "busy") dev.busy = std::atoi(value.c_str());
            if (key == "open_error") dev.open_error = true;
            if (key == "info_error") dev.info_error = true;
            if (key == "bitmode_error") dev.bitmode_error = true;
            if (key == "trigger") dev.trigger = value;
        }
        g_devices[index] = dev;
    }
}

}  // namespace

extern "C" {

Status FT_Open(int index, void** handle) {
    std::lock_guard lock(g_mutex);
    load_config();
    auto it = g_devices.find(index);
    Status status = OK;
    if (it == g_devices.end()) {
        status = DEVICE_NOT_FOUND;
    } else if (it->second.open_error || it->second.opens++ < it->second.busy) {
        status = DEVICE_NOT_OPENED;
    }
    log_call("open " + std::to_string(index) + (status == OK ? " ok" : " fail"));
    *handle = status == OK ? new Handle{index, {}} : nullptr;
    return status;
}

Status FT_GetDeviceInfo(void* handle, void* type, void* id, char* serial, char* description,
                        void* reserved) {
    (void)reserved;
    std::lock_guard lock(g_mutex);
    if (!handle) return INVALID_HANDLE;
    auto* h = static_cast<Handle*>(handle);
    const FakeDevice& dev = g_devices[h->index];
    log_call("info " + std::to_string(h->index));
    if (dev.info_error) return IO_ERROR;
    // Written as 32-bit words, as the library does on Linux.
    if (type) *static_cast<std::uint32_t*>(type) = 5;
    if (id) *static_cast<std::uint32_t*>(id) = 0x04036001;
    std::snprintf(serial, 16, "FAKE%d", h->index);
    std::snprintf(description, 64, "%s", dev.description.c_str());
    return OK;
}

Status FT_SetBitMode(void* handle, unsigned char mask, unsigned char mode) {
    std::lock_guard lock(g_mutex);
    if (!handle) return INVALID_HANDLE;
    auto* h = static_cast<Handle*>(handle);
    const FakeDevice& dev = g_devices[h->index];
    char line[64];
    std::snprintf(line, sizeof line, "bitmode %d 0x%02x 0x%02x", h->index, mask, mode);
    log_call(line);
    if (dev.bitmode_error) return IO_ERROR;
    h->modes.emplace_back(mask, mode);
    const std::vector<std::pair<unsigned, unsigned>> reset = {
        {0xF0, 0x20}, {0xF1, 0x20}, {0x00, 0x20}};
    if (h->modes.size() >= 3 && std::equal(reset.begin(), reset.end(), h->modes.end() - 3) &&
        !dev.trigger.empty()) {
        std::ofstream(dev.trigger, std::ios::app) << "reset\n";
    }
    return OK;
}

Status FT_Close(void* handle) {
    std::lock_guard lock(g_mutex);
    if (!handle) return INVALID_HANDLE;
    auto* h = static_cast<Handle*>(handle);
    log_call("close " + std::to_string(h->index));
    delete h;
    return OK;
}

}  // extern "C"
