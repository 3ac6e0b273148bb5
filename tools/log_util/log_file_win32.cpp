/*
 * Decodes a log file on disk through one reused buffer of FILE_CHUNK bytes. The opened handle is
 * checked first, then each block read goes to a LogTextStream, which passes text on to the sink. A
 * failed open or read is thrown as std::runtime_error, and Closer releases the handle on every way
 * out.
 */
#include <windows.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

#include "common/win32_text.h"
#include "tools/devlog/log_render.h"
#include "tools/log_util/log_file.h"

namespace tandrel::log_util {
namespace {

[[noreturn]] void fail(const std::string& file, const std::string& reason) {
    throw std::runtime_error("Failed to read " + file + ": " + reason);
}

}  // namespace

void decode_log_file(const std::string& file, const std::function<void(std::string_view)>& sink) {
    // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened at all, so that the attribute check below
    // can report it as a directory.
    HANDLE h = ::CreateFileW(win32::widen(file).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail(file, win32::error_text(::GetLastError()));
    struct Closer {
        HANDLE h;
        ~Closer() { ::CloseHandle(h); }
    } closer{h};
    // A log is a disk file: a folder, a pipe or a device such as NUL is refused.
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(h, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        fail(file, "Is a directory");
    }
    if (::GetFileType(h) != FILE_TYPE_DISK) fail(file, "not a regular file");

    tandrel::devlog::LogTextStream stream(sink);
    std::vector<std::uint8_t> buffer(FILE_CHUNK);
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
            fail(file, win32::error_text(::GetLastError()));
        }
        // A successful read of zero bytes is the end of the file; a short read just goes on.
        if (n == 0) break;
        stream.feed(std::span(buffer).first(n));
    }
    stream.finish();
}

}  // namespace tandrel::log_util
