// Port enumeration on Linux: sysfs lists the serial ports; simulated ones register in the user's
// runtime folder.
#include <dirent.h>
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
#include <stdexcept>
#include <string_view>
#include <vector>
#include <fstream>

#include <fmt/format.h>

#include "tools/device/port_enumeration.h"
#include "tools/device/port_platform.h"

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

// Where a sysfs link points (a folder that is no link is its own place). Only the leaves of sysfs
// are links, so the target read once and joined to the link's folder is the place; resolving
// every component (realpath) costs one readlink per folder on the way.
std::optional<fs::path> follow_link(const fs::path& link) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n < 0 && errno == EINVAL) return link;
    if (n <= 0) return std::nullopt;
    const fs::path to(std::string(target, static_cast<std::size_t>(n)));
    fs::path place = (to.is_absolute() ? to : link.parent_path() / to).lexically_normal();
    // A target ending in ".." normalises to a folder with a trailing separator.
    if (!place.has_filename() && place.has_relative_path()) place = place.parent_path();
    return place;
}

// The last component of a link's target: sysfs "subsystem" links end in the subsystem's name.
std::string link_name(const fs::path& link) {
    char target[PATH_MAX];
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    return fs::path(std::string(target, static_cast<std::size_t>(n))).filename().string();
}

// Empty when what `st` describes belongs to this user and nobody else may write it; else why not.
std::string untrusted_reason(const struct stat& st, const char* what) {
    if (st.st_uid != ::geteuid()) {
        return fmt::format("the {} belongs to user {}, not to you", what, st.st_uid);
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return fmt::format("other users may write the {}", what);
    return {};
}

}  // namespace

namespace port_platform {

// Opened non-blocking so a FIFO or device planted in the folder cannot stall a listing.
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

bool device_present(const std::string& device) {
    std::error_code ec;
    return fs::exists(device, ec);
}

bool process_gone(long long pid) {
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

long long current_process_id() {
    return static_cast<long long>(::getpid());
}

void make_private_folder(const fs::path& folder) {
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
}

// The folder is ours alone, and its parent is ours or root's and shared only with the sticky bit
// (as /tmp is), so nobody else can swap the folder.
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

std::string registration_stem(const std::string& device) {
    std::string stem = device;
    if (stem.rfind("/dev/", 0) == 0) stem.erase(0, 5);
    std::replace(stem.begin(), stem.end(), '/', '-');
    return stem;
}

}  // namespace port_platform

SysfsPortLister::SysfsPortLister(fs::path sysfs_root, fs::path dev_root)
    : _root(std::move(sysfs_root)), _dev(std::move(dev_root)) {}

std::vector<PortInfo> SysfsPortLister::list_ports() const {
    // The window lists ports every second and a machine has hundreds of virtual terminals. A
    // tty without a parent device sits in devices/virtual/tty, one folder listing for all of
    // them; the others are tested for a device link with one stat relative to the open folder
    // (resolving or stating every link walks its whole path in the kernel).
    const fs::path class_dir = _root / "class" / "tty";
    std::vector<std::string> virtual_ttys;
    if (DIR* dir = ::opendir((_root / "devices" / "virtual" / "tty").c_str())) {
        while (const dirent* entry = ::readdir(dir)) virtual_ttys.emplace_back(entry->d_name);
        ::closedir(dir);
    }
    std::sort(virtual_ttys.begin(), virtual_ttys.end());
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(class_dir.c_str())) {
        const int dir_fd = ::dirfd(dir);
        std::string relative;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == ".." ||
                std::binary_search(virtual_ttys.begin(), virtual_ttys.end(), name))
                continue;
            relative.assign(name).append("/device");
            struct stat st {};
            if (::fstatat(dir_fd, relative.c_str(), &st, 0) == 0) names.emplace_back(name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end(), natural_less);

    std::vector<PortInfo> ports;
    for (const auto& name : names) {
        const auto tty = follow_link(class_dir / name);
        const auto resolved = tty ? follow_link(*tty / "device") : std::nullopt;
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
                // The kernel numbers every USB device anew when it is plugged in.
                std::ifstream devnum(usb_device / "devnum");
                std::string number;
                if (devnum >> number) info.plug_id = "usb-" + number;
            } else {
                info.vid.reset();
                info.pid.reset();
            }
        }
        ports.push_back(std::move(info));
    }
    return ports;
}fs::path virtual_ports_folder() {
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

}  // namespace tandrel::device
