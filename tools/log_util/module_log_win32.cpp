#include <windows.h>

#include <algorithm>
#include <stdexcept>

#include "common/win32_text.h"
#include "tools/log_util/module_log.h"

namespace tandrel::log_util {
namespace {

[[noreturn]] void fail_file(const std::string& file, DWORD error) {
    throw std::runtime_error("Failed to write " + file + ": " + win32::error_text(error));
}

}  // namespace

void store_log(const std::string& file, std::span<const std::uint8_t> bytes) {
    HANDLE h = ::CreateFileW(win32::widen(file).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail_file(file, ::GetLastError());
    struct Closer {
        HANDLE h;
        ~Closer() {
            if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
        }
    } closer{h};
    std::size_t written = 0;
    while (written < bytes.size()) {
        DWORD n = 0;
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
        if (!::WriteFile(h, bytes.data() + written, chunk, &n, nullptr)) {
            fail_file(file, ::GetLastError());
        }
        written += n;
    }
    closer.h = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(h)) fail_file(file, ::GetLastError());
}

}  // namespace tandrel::log_util
