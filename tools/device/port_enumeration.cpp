#include "tools/device/port_enumeration.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace tandrel::device {

namespace {

std::optional<std::string> read_text(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

std::optional<int> read_hex_id(const fs::path& file) {
    auto text = read_text(file);
    if (!text || text->empty()) return std::nullopt;
    char* end = nullptr;
    long v = std::strtol(text->c_str(), &end, 16);
    if (*end != '\0' || v < 0 || v > 0xFFFF) return std::nullopt;
    return static_cast<int>(v);
}

// The absolute path with every link resolved, or nothing when it does not exist.
std::optional<fs::path> resolve_path(const fs::path& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return std::nullopt;
    fs::path out(real);
    std::free(real);
    return out;
}

// The last component of a link's target: sysfs "subsystem" links end in the subsystem's name.
std::string link_name(const fs::path& link) {
    char target[PATH_MAX];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    return fs::path(std::string(target, static_cast<std::size_t>(n))).filename().string();
}

// Empty when what `st` describes belongs to this user and nobody else may write it; else why not.
// A registration names the port a tool programs: another user's must never be followed.
std::string untrusted_reason(const struct stat& st, const char* what) {
    if (st.st_uid != ::geteuid()) {
        return fmt::format("the {} belongs to user {}, not to you", what, st.st_uid);
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return fmt::format("other users may write the {}", what);
    return {};
}

// Empty when registrations in `folder` can be trusted: the folder is ours alone, and nobody
// else can replace it (its parent is ours or root's, and shared only with the sticky bit, as
// /tmp is).
std::string untrusted_folder_reason(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return {};  // no folder: nothing registered
    if (std::string why = untrusted_reason(st, "folder"); !why.empty()) return why;
    struct stat parent {};
    if (::stat(folder.parent_path().c_str(), &parent) == 0) {
        if (parent.st_uid != ::geteuid() && parent.st_uid != 0) {
            return fmt::format("its parent folder belongs to user {}", parent.st_uid);
        }
        if ((parent.st_mode & (S_IWGRP | S_IWOTH)) && !(parent.st_mode & S_ISVTX)) {
            return "other users may write its parent folder";
        }
    }
    return {};
}

// A registration is a few hundred bytes; anything far larger is not one of ours.
constexpr std::size_t MAX_REGISTRATION_BYTES = 64 * 1024;

// The registration's text, or nothing when it is gone or not a regular file (a reason is given
// when it is too large to be one, or not ours alone). Opened non-blocking so a FIFO or device
// planted in the folder cannot stall a listing.
std::optional<std::string> read_registration(const fs::path& file, std::string& why) {
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;  // unregistered between listing and reading
    }
    std::string text;
    struct stat st {};
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular) why = untrusted_reason(st, "file");
    if (regular && why.empty()) {
        text.resize(MAX_REGISTRATION_BYTES + 1);
        std::size_t got = 0;
        while (got < text.size()) {
            ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        text.resize(got);
        if (got > MAX_REGISTRATION_BYTES) why = "larger than a registration";
    }
    ::close(fd);
    if (!regular || !why.empty()) return std::nullopt;
    return text;
}

// ttyUSB2 before ttyUSB10: compare digit runs by value.
bool natural_less(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) &&
            std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t i2 = i, j2 = j;
            while (i2 < a.size() && std::isdigit(static_cast<unsigned char>(a[i2]))) ++i2;
            while (j2 < b.size() && std::isdigit(static_cast<unsigned char>(b[j2]))) ++j2;
            auto na = a.substr(i, i2 - i), nb = b.substr(j, j2 - j);
            na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
            nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = i2;
            j = j2;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

}  // namespace

SysfsPortLister::SysfsPortLister(fs::path sysfs_root, fs::path dev_root)
    : _root(std::move(sysfs_root)), _dev(std::move(dev_root)) {}

std::vector<PortInfo> SysfsPortLister::list_ports() const {
    // The window lists ports every second and a machine has hundreds of virtual terminals: test
    // each entry for a device link with one stat and resolve links only for real ports.
    const fs::path class_dir = _root / "class" / "tty";
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(class_dir, ec)) {
        std::string name = entry.path().filename().string();
        struct stat st {};
        if (::stat((class_dir / name / "device").c_str(), &st) == 0)
            names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end(), natural_less);

    std::vector<PortInfo> ports;
    for (const auto& name : names) {
        auto resolved = resolve_path(class_dir / name / "device");
        if (!resolved) continue;
        fs::path device = std::move(*resolved);
        std::string subsystem = link_name(device / "subsystem");
        // Newer kernels put a serial-base port device between the tty and its controller.
        while (subsystem == "serial-base" && device.has_parent_path() &&
               device.parent_path() != device) {
            device = device.parent_path();
            subsystem = link_name(device / "subsystem");
        }
        // Legacy 8250 slots are always listed as platform devices whether or not a UART exists.
        if (subsystem == "platform") continue;

        PortInfo info;
        info.device = (_dev / name).string();
        std::optional<fs::path> interface;
        if (subsystem == "usb-serial") {
            interface = device.parent_path();
        } else if (subsystem == "usb") {
            interface = device;
        }
        if (interface) {
            fs::path usb_device = interface->parent_path();
            info.vid = read_hex_id(usb_device / "idVendor");
            info.pid = read_hex_id(usb_device / "idProduct");
            if (info.vid && info.pid) {
                info.location = interface->filename().string();
            } else {
                info.vid.reset();
                info.pid.reset();
            }
        }
        ports.push_back(std::move(info));
    }
    return ports;
}

VirtualPortLister::VirtualPortLister(fs::path folder, tandrel::logging::Logger logger)
    : _folder(std::move(folder)),
      _logger(logger ? std::move(logger) : tandrel::logging::get("PortEnumeration")) {}

std::vector<PortInfo> VirtualPortLister::list_ports() const {
    std::vector<fs::path> files;
    std::error_code ec;
    if (std::string why = untrusted_folder_reason(_folder); !why.empty()) {
        _logger->warn(
            "ignoring the simulated ports registered in {}: {}. Another user may have made it to "
            "pass off a port of theirs as a device; remove it.",
            _folder.string(), why);
        return {};
    }
    for (const auto& entry : fs::directory_iterator(_folder, ec)) {
        // Anything but a regular file (or a link to one) cannot be a registration.
        if (entry.path().extension() == ".json" && entry.is_regular_file(ec)) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        return natural_less(a.filename().string(), b.filename().string());
    });

    auto optional_id = [](const nlohmann::json& j, const char* key) -> std::optional<int> {
        if (!j.contains(key) || j[key].is_null()) return std::nullopt;
        int v = j.at(key).get<int>();
        if (v < 0 || v > 0xFFFF) throw std::out_of_range(fmt::format("{} out of range", key));
        return v;
    };

    std::vector<PortInfo> ports;
    for (const auto& file : files) {
        std::string why;
        auto text = read_registration(file, why);
        if (!text) {
            if (!why.empty()) {
                _logger->warn("skipping port registration {}: {}", file.string(), why);
            }
            continue;
        }
        try {
            auto j = nlohmann::json::parse(*text);
            PortInfo info;
            info.device = j.at("device").get<std::string>();
            if (info.device.empty()) throw std::invalid_argument("empty device");
            info.vid = optional_id(j, "vid");
            info.pid = optional_id(j, "pid");
            if (j.contains("location") && !j["location"].is_null()) {
                info.location = j["location"].get<std::string>();
            }
            if (!fs::exists(info.device, ec)) continue;
            // A simulator that was killed cannot unregister; its pty number may since belong to
            // an unrelated terminal, so its owner's death retires the file.
            if (j.contains("owner_pid") && j["owner_pid"].is_number_integer()) {
                auto owner = j["owner_pid"].get<long long>();
                if (owner > 0 && ::kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH) {
                    continue;
                }
            }
            ports.push_back(std::move(info));
        } catch (const std::exception& e) {
            _logger->warn("skipping malformed port registration {}: {}", file.string(), e.what());
        }
    }
    return ports;
}

CombinedPortLister::CombinedPortLister(std::vector<std::shared_ptr<PortLister>> listers)
    : _listers(std::move(listers)) {}

std::vector<PortInfo> CombinedPortLister::list_ports() const {
    std::vector<PortInfo> all;
    std::set<std::string> seen;
    for (const auto& lister : _listers) {
        for (auto& port : lister->list_ports()) {
            if (seen.insert(port.device).second) all.push_back(std::move(port));
        }
    }
    return all;
}

fs::path virtual_ports_folder() {
    if (const char* env = std::getenv("TANDREL_VIRTUAL_PORTS"); env && *env) return env;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
        return fs::path(run) / "tandrel" / "ports";
    }
    return fs::path(fmt::format("/tmp/tandrel-{}", ::getuid())) / "ports";
}

fs::path sysfs_root() {
    // Tests point sysfs at a fixture tree so the machine's own ports do not leak into them.
    const char* root = std::getenv("TANDREL_SYSFS_ROOT");
    return root && *root ? fs::path(root) : fs::path("/sys");
}

std::shared_ptr<PortLister> system_port_lister() {
    return std::make_shared<CombinedPortLister>(std::vector<std::shared_ptr<PortLister>>{
        std::make_shared<SysfsPortLister>(sysfs_root()),
        std::make_shared<VirtualPortLister>(virtual_ports_folder())});
}

std::string host_os_name() {
    utsname u{};
    if (::uname(&u) != 0) return "Linux";
    return u.sysname;
}

VirtualPortRegistration::VirtualPortRegistration(const fs::path& folder, const PortInfo& port) {
    // Every folder made here is private: the fallback under /tmp must not be left for another
    // user to take over.
    std::vector<fs::path> missing;
    for (fs::path f = folder; !f.empty() && !fs::exists(f); f = f.parent_path()) {
        missing.push_back(f);
        if (f == f.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            throw std::runtime_error(
                fmt::format("cannot create {}: {}", it->string(), std::strerror(errno)));
        }
    }
    ::chmod(folder.c_str(), 0700);
    if (std::string why = untrusted_folder_reason(folder); !why.empty()) {
        throw std::runtime_error(fmt::format(
            "refusing to register a port in {}: {}. Remove it, or choose another folder.",
            folder.string(), why));
    }
    std::string stem = port.device;
    if (stem.rfind("/dev/", 0) == 0) stem.erase(0, 5);
    std::replace(stem.begin(), stem.end(), '/', '-');
    _file = folder / (stem + ".json");
    fs::path tmp = folder / ("." + stem + ".json.tmp");

    nlohmann::ordered_json j;
    j["device"] = port.device;
    j["vid"] = port.vid ? nlohmann::ordered_json(*port.vid) : nlohmann::ordered_json(nullptr);
    j["pid"] = port.pid ? nlohmann::ordered_json(*port.pid) : nlohmann::ordered_json(nullptr);
    j["location"] =
        port.location ? nlohmann::ordered_json(*port.location) : nlohmann::ordered_json(nullptr);
    j["owner_pid"] = static_cast<long long>(::getpid());
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << j.dump() << '\n';
        if (!out.flush()) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write);
    fs::rename(tmp, _file);
}

VirtualPortRegistration::~VirtualPortRegistration() {
    remove();
}

void VirtualPortRegistration::remove() {
    if (_file.empty()) return;
    std::error_code ec;
    fs::remove(_file, ec);
    _file.clear();
}

}  // namespace tandrel::device
