/*
 * Checks that a path names a disk file before it is opened as a binary stream. Both public
 * functions rely on is_regular, which uses a short-lived handle of its own; open_image_file turns
 * a refusal into DeviceError, while is_readable_regular_file just returns false.
 */
#include <windows.h>

#include <fmt/format.h>

#include "common/win32_text.h"
#include "tools/device/errors.h"
#include "tools/device/image_file.h"

namespace tandrel::device {
namespace {

// A disk file (not a device, pipe or folder) that can be opened for reading now.
bool is_regular(const std::string& path) {
    // Sharing all three kinds of access lets the check succeed while another program is writing
    // the file, provided that program shares reading. OPEN_EXISTING keeps a missing file from
    // being created.
    HANDLE h = ::CreateFileW(win32::widen(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    bool regular = ::GetFileType(h) == FILE_TYPE_DISK &&
                   ::GetFileInformationByHandle(h, &info) &&
                   !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    ::CloseHandle(h);
    return regular;
}

}  // namespace

std::unique_ptr<std::ifstream> open_image_file(const std::string& path) {
    if (!is_regular(path)) throw DeviceError(fmt::format("Can't open {}", path));
    auto stream = std::make_unique<std::ifstream>(path, std::ios::binary);
    if (!stream->is_open()) throw DeviceError(fmt::format("Can't open {}", path));
    return stream;
}

bool is_readable_regular_file(const std::string& path) {
    return is_regular(path);
}

}  // namespace tandrel::device
