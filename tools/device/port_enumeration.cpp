// Port enumeration that is the same on every platform: simulated ports registered in a folder, and
// the combined listing. The operating system's own ports: port_enumeration_<platform>.cpp.
#include "tools/device/port_enumeration.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/device/port_platform.h"

namespace fs = std::filesystem;

namespace tandrel::device {

// Orders names as people count: COM2 comes before COM10, where plain text order would put COM10
// first. Runs of digits that meet at the same point are compared by value, and everything else
// character by character.
bool natural_less(const std::string& a, const std::string& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) &&
            std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t i2 = i, j2 = j;
            while (i2 < a.size() && std::isdigit(static_cast<unsigned char>(a[i2]))) ++i2;
            while (j2 < b.size() && std::isdigit(static_cast<unsigned char>(b[j2]))) ++j2;
            auto na = a.substr(i, i2 - i), nb = b.substr(j, j2 - j);
            // Without leading zeros the longer run is the larger number, and runs of equal length
            // compare correctly as text. No conversion is needed, so a very long run cannot
            // overflow: 007 against 12 becomes "7" against "12", and length decides. A run of
            // zeros alone becomes empty and sorts below 1.
            na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
            nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            // Equal numbers may differ in length, as 01 and 1 do, so each side skips its own run.
            i = i2;
            j = j2;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // One name has run out, and the one with less left comes first: "port" before "port1". For
    // "a01" and "a1" nothing is left on either side, so neither is less.
    return a.size() - i < b.size() - j;
}

namespace {

// A whole JSON number within [low, high] (high >= 0), checked before any conversion, so a number
// like 1e10 or 4294967297 is refused rather than cut to something else.
std::optional<std::int64_t> whole_number(const nlohmann::json& v, std::int64_t low,
                                         std::int64_t high) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(high) || static_cast<std::int64_t>(u) < low) return {};
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < low || i > high) return {};
        return i;
    }
    return {};
}

// A USB identity: a number from 0 to 0xFFFF, or absent.
std::optional<int> optional_id(const nlohmann::json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    const auto id = whole_number(*it, 0, 0xFFFF);
    if (!id)
        throw std::invalid_argument(fmt::format("\"{}\" is not a number from 0 to 0xFFFF", key));
    return static_cast<int>(*id);
}

}  // namespace

PortRegistration parse_port_registration(std::string_view text) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument(fmt::format("not JSON ({})", e.what()));
    }
    if (!j.is_object()) throw std::invalid_argument("not a JSON object");
    PortRegistration registration;
    PortInfo& info = registration.port;
    const auto device = j.find("device");
    if (device == j.end() || !device->is_string() || device->get<std::string>().empty())
        throw std::invalid_argument("\"device\" (a path) is missing");
    info.device = device->get<std::string>();
    if (info.device.find('\0') != std::string::npos)
        throw std::invalid_argument("\"device\" holds a NUL character");
    info.vid = optional_id(j, "vid");
    info.pid = optional_id(j, "pid");
    if (const auto location = j.find("location"); location != j.end() && !location->is_null()) {
        if (!location->is_string()) throw std::invalid_argument("\"location\" is not a text");
        info.location = location->get<std::string>();
    }
    // Only a process number can be looked up; anything else leaves the file to its device.
    if (const auto owner = j.find("owner_pid"); owner != j.end())
        if (const auto pid = whole_number(*owner, 1, INT32_MAX)) registration.owner_pid = *pid;
    return registration;
}

VirtualPortLister::VirtualPortLister(fs::path folder, tandrel::logging::Logger logger)
    : _folder(std::move(folder)),
      _logger(logger ? std::move(logger) : tandrel::logging::get("PortEnumeration")) {}

std::vector<PortInfo> VirtualPortLister::list_ports() const {
    std::vector<fs::path> files;
    std::error_code ec;
    if (std::string why = port_platform::untrusted_folder_reason(_folder); !why.empty()) {
        _logger->warn(
            "ignoring the simulated ports registered in {}: {}. Another user may have made it to "
            "pass off a port of theirs as a device; remove it.",
            _folder.string(), why);
        return {};
    }
    for (const auto& entry : fs::directory_iterator(_folder, ec)) {
        // Anything but a regular file cannot be a registration: reading one skips the rest (the
        // file type from the listing is not reliable on every platform).
        if (entry.path().extension() == ".json") {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        return natural_less(a.filename().string(), b.filename().string());
    });

    std::vector<PortInfo> ports;
    for (const auto& file : files) {
        std::string why;
        auto text = port_platform::read_registration(file, why);
        if (!text) {
            if (!why.empty()) {
                _logger->warn("skipping port registration {}: {}", file.string(), why);
            }
            continue;
        }
        try {
            PortRegistration registration = parse_port_registration(*text);
            if (!port_platform::device_present(registration.port.device)) continue;
            // A simulator that was killed cannot unregister; its pty number may since belong to
            // an unrelated terminal, so its owner's death retires the file.
            if (registration.owner_pid) {
                if (port_platform::process_gone(*registration.owner_pid)) continue;
                registration.port.plug_id = "pid-" + std::to_string(*registration.owner_pid);
            }
            ports.push_back(std::move(registration.port));
        } catch (const std::exception& e) {
            _logger->warn("skipping malformed port registration {}: {}", file.string(), e.what());
        }
    }
    return ports;
}

CombinedPortLister::CombinedPortLister(std::vector<std::shared_ptr<PortLister>> listers)
    : _listers(std::move(listers)) {}

// Keeps the listers' order, and when two report the same device the earlier lister's entry wins,
// with its IDs and location.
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

// Writes the registration under a temporary name and renames it last, so a lister running at the
// same time does not read a half-written file. Any failure throws, and then the object does not
// exist and its destructor does not run.
VirtualPortRegistration::VirtualPortRegistration(const fs::path& folder, const PortInfo& port) {
    port_platform::make_private_folder(folder);
    // This is the check VirtualPortLister makes, so a port registered in a folder that fails it
    // would be ignored anyway.
    if (std::string why = port_platform::untrusted_folder_reason(folder); !why.empty()) {
        throw std::runtime_error(fmt::format(
            "refusing to register a port in {}: {}. Remove it, or choose another folder.",
            folder.string(), why));
    }
    const std::string stem = port_platform::registration_stem(port.device);
    _file = folder / (stem + ".json");
    // The name ends in .tmp, which list_ports passes over, and the file sits in the same folder so
    // that the rename stays within one file system.
    fs::path tmp = folder / ("." + stem + ".json.tmp");

    nlohmann::ordered_json j;
    j["device"] = port.device;
    // An absent ID is written as null, which optional_id reads back as no value.
    j["vid"] = port.vid ? nlohmann::ordered_json(*port.vid) : nlohmann::ordered_json(nullptr);
    j["pid"] = port.pid ? nlohmann::ordered_json(*port.pid) : nlohmann::ordered_json(nullptr);
    j["location"] =
        port.location ? nlohmann::ordered_json(*port.location) : nlohmann::ordered_json(nullptr);
    // Lets list_ports drop the file if this process dies without removing it.
    j["owner_pid"] = port_platform::current_process_id();
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << j.dump() << '\n';
        // Flushing here reports a failed open or a full disk before the rename can publish the
        // file. The enclosing block closes the stream first, since Windows may refuse to rename an
        // open file.
        if (!out.flush()) throw std::runtime_error("cannot write " + tmp.string());
    }
    // Narrowed before the rename, so the final name never appears with wider permissions.
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write);
    fs::rename(tmp, _file);
}

VirtualPortRegistration::~VirtualPortRegistration() {
    remove();
}

// Clearing the path makes a second call do nothing, so the destructor after an explicit remove()
// cannot delete a file registered later under the same name. Errors are ignored because this also
// runs during destruction.
void VirtualPortRegistration::remove() {
    if (_file.empty()) return;
    std::error_code ec;
    fs::remove(_file, ec);
    _file.clear();
}

}  // namespace tandrel::device
