#pragma once
// What port enumeration needs from the operating system, one implementation per platform
// (port_enumeration_linux.cpp, port_enumeration_win32.cpp). Internal to the device library.
#include <filesystem>
#include <optional>
#include <string>

namespace tandrel::device::port_platform {

// A registration is a few hundred bytes; anything far larger is not one of ours.
inline constexpr std::size_t MAX_REGISTRATION_BYTES = 64 * 1024;

// The registration's text, or nothing when it is gone or not a regular file (a reason is given
// in `why` when it is too large to be one, or when another user owns it or may write it). Never
// blocks on a FIFO or device planted there.
std::optional<std::string> read_registration(const std::filesystem::path& file, std::string& why);

// True when the device a registration names still exists (its pty or COM port).
bool device_present(const std::string& device);

// True when no process with this id exists any more.
bool process_gone(long long pid);

long long current_process_id();

// Creates the registration folder (and its parents) so that only this user can use it.
void make_private_folder(const std::filesystem::path& folder);

// Empty when registrations in `folder` can be trusted: it belongs to this user alone and nobody
// else can replace it. Otherwise the reason. A registration names the port a tool programs, so
// a folder another user made first (the fallback lies in /tmp) must never be followed.
std::string untrusted_folder_reason(const std::filesystem::path& folder);

// The name a registration file takes for a device: "/dev/pts/3" -> "pts-3", "COM5" -> "COM5".
std::string registration_stem(const std::string& device);

}  // namespace tandrel::device::port_platform

namespace tandrel::device {
// ttyUSB2 before ttyUSB10: digit runs compare by value.
bool natural_less(const std::string& a, const std::string& b);
}  // namespace tandrel::device
