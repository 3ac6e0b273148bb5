#include <windows.h>

#include "common/win32_text.h"
#include "tools/ble/adapter_port_lines.h"

namespace tandrel::ble::lines {

// Asio opens a COM port without sharing: it is already ours alone.
std::string make_exclusive(Handle) {
    return {};
}

void release_exclusive(Handle) {}

Failure clear_rts(Handle port) {
    if (::EscapeCommFunction(port, CLRRTS)) return {};
    const DWORD error = ::GetLastError();
    // Virtual ports without modem lines.
    if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) return {};
    return {static_cast<int>(error), win32::error_text(error)};
}

bool write_within(Handle port, std::span<const std::uint8_t> bytes,
                  std::chrono::milliseconds limit) {
    // Asio opened the port for overlapped I/O on its completion port; the low bit of the event
    // keeps this write's completion off that port, so only this call sees it.
    const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool written = true;
    std::size_t at = 0;
    while (at < bytes.size()) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event) | 1);
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(bytes.size() - at);
        if (!::WriteFile(port, bytes.data() + at, chunk, &n, &overlapped)) {
            if (::GetLastError() != ERROR_IO_PENDING) {
                written = false;
                break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const DWORD wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
            if (::WaitForSingleObject(event, wait) != WAIT_OBJECT_0)
                ::CancelIoEx(port, &overlapped);
            if (!::GetOverlappedResult(port, &overlapped, &n, TRUE)) {
                written = false;
                break;
            }
        }
        if (n == 0) {
            written = false;
            break;
        }
        at += n;
    }
    ::CloseHandle(event);
    return written;
}

}  // namespace tandrel::ble::lines
