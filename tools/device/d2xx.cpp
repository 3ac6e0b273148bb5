// The FTDI D2XX library, opened with the platform's dynamic loader on first use. Only the four
// calls the kit reset needs are resolved; their signatures are declared here from the library's
// documented interface.
#include "tools/device/d2xx.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "common/logging.h"
#include "tools/device/dynamic_library.h"

namespace tandrel::device {

namespace {

#if defined(_WIN32)
constexpr const char* DEFAULT_LIBRARY = "ftd2xx.dll";
#elif defined(__APPLE__)
constexpr const char* DEFAULT_LIBRARY = "libftd2xx.dylib";
#else
constexpr const char* DEFAULT_LIBRARY = "libftd2xx.so";
#endif
constexpr const char* LIBRARY_ENV = "TANDREL_D2XX_LIBRARY";

// Status is 0 for success. It is read as 32 bits: the library's status type is at least that
// wide, and every status value fits.
using Status = std::uint32_t;
constexpr Status FT_OK = 0;
using OpenFn = Status(TANDREL_LIBRARY_CALL*)(int index, void** handle);
// The type and id are written through pointers to words whose width differs between platforms;
// they are given 64-bit buffers and not used.
using GetDeviceInfoFn = Status(TANDREL_LIBRARY_CALL*)(void* handle, void* type, void* id, char* serial,
                                                   char* description, void* reserved);
using SetBitModeFn = Status(TANDREL_LIBRARY_CALL*)(void* handle, unsigned char mask,
                                                unsigned char mode);
using CloseFn = Status(TANDREL_LIBRARY_CALL*)(void* handle);

constexpr std::size_t SERIAL_SIZE = 16;
constexpr std::size_t DESCRIPTION_SIZE = 64;

struct Api {
    OpenFn open;
    GetDeviceInfoFn get_device_info;
    SetBitModeFn set_bit_mode;
    CloseFn close;
};

class LoadedDevice : public D2xx::Device {
  public:
    LoadedDevice(std::shared_ptr<const Api> api, void* handle, int index)
        : _api(std::move(api)), _handle(handle), _index(index) {}
    ~LoadedDevice() override {
        if (_handle) _api->close(_handle);
    }

    std::string description() override {
        std::uint64_t type = 0, id = 0;
        char serial[SERIAL_SIZE + 1] = {};
        char description[DESCRIPTION_SIZE + 1] = {};
        check(_api->get_device_info(handle(), &type, &id, serial, description, nullptr),
              "FT_GetDeviceInfo");
        return std::string(description, ::strnlen(description, DESCRIPTION_SIZE));
    }

    void set_bit_mode(std::uint8_t mask, std::uint8_t mode) override {
        check(_api->set_bit_mode(handle(), mask, mode), "FT_SetBitMode");
    }

    void close() override {
        if (!_handle) return;
        void* h = _handle;
        _handle = nullptr;
        check(_api->close(h), "FT_Close");
    }

  private:
    void* handle() const {
        if (!_handle) throw D2xxDeviceError(fmt::format("FTDI device {} is closed", _index));
        return _handle;
    }
    void check(Status status, const char* call) const {
        if (status != FT_OK) {
            throw D2xxDeviceError(
                fmt::format("{} failed on FTDI device {} (status {})", call, _index, status));
        }
    }

    std::shared_ptr<const Api> _api;
    void* _handle;
    int _index;
};

class LoadedD2xx : public D2xx {
  public:
    explicit LoadedD2xx(std::shared_ptr<const Api> api) : _api(std::move(api)) {}
    std::unique_ptr<Device> open(int index) override {
        void* handle = nullptr;
        Status status = _api->open(index, &handle);
        if (status != FT_OK || !handle) {
            throw D2xxDeviceError(
                fmt::format("FT_Open failed on FTDI device {} (status {})", index, status));
        }
        return std::make_unique<LoadedDevice>(_api, handle, index);
    }

  private:
    std::shared_ptr<const Api> _api;
};

using dynlib::close_library;
using dynlib::find_symbol;
using dynlib::load_error;
using dynlib::open_library;

template <typename Fn>
bool resolve(void* lib, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(find_symbol(lib, name));
    return fn != nullptr;
}

}  // namespace

std::shared_ptr<D2xx> load_d2xx_library() {
    // A library once loaded stays loaded for the process; a missing one is looked for again next
    // time, so installing it does not need a restart.
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const Api>> loaded;

    const char* override_name = std::getenv(LIBRARY_ENV);
    std::string name = override_name && *override_name ? override_name : DEFAULT_LIBRARY;
    auto logger = tandrel::logging::get("D2xx");

    std::lock_guard lock(mutex);
    if (auto it = loaded.find(name); it != loaded.end()) {
        return std::make_shared<LoadedD2xx>(it->second);
    }
    void* lib = open_library(name);
    if (!lib) {
        logger->debug("{} not loaded: {}", name, load_error());
        return nullptr;
    }
    auto api = std::make_shared<Api>();
    if (!resolve(lib, "FT_Open", api->open) ||
        !resolve(lib, "FT_GetDeviceInfo", api->get_device_info) ||
        !resolve(lib, "FT_SetBitMode", api->set_bit_mode) ||
        !resolve(lib, "FT_Close", api->close)) {
        logger->warn("{} lacks a needed call; kit reset is not available", name);
        close_library(lib);
        return nullptr;
    }
    loaded.emplace(name, api);
    return std::make_shared<LoadedD2xx>(std::move(api));
}

}  // namespace tandrel::device
