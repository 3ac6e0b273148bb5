/*
 * Writes and flushes a ".part" file, then moves it over the final name, so that name never shows a
 * half-written file. Each failure removes the partial file and throws the system's message.
 */
#include <windows.h>

#include <stdexcept>

#include "common/whole_file.h"
#include "common/win32_text.h"

namespace tandrel {

void write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::filesystem::path part = path;
    part += L".part";
    HANDLE h = ::CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error(win32::error_text(::GetLastError()));
    // The handle is closed before the deletion because the file was opened without sharing, which
    // would make DeleteFileW fail.
    const auto give_up = [&](DWORD error, bool close_it) {
        if (close_it) ::CloseHandle(h);
        ::DeleteFileW(part.c_str());
        throw std::runtime_error(win32::error_text(error));
    };
    std::size_t written = 0;
    while (written < bytes.size()) {
        DWORD n = 0;
        // WriteFile takes a 32-bit length, so larger data goes in pieces of at most 1 GiB: 2.5 GiB
        // takes three full writes.
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
        if (!::WriteFile(h, bytes.data() + written, chunk, &n, nullptr))
            give_up(::GetLastError(), true);
        written += n;
    }
    if (!::FlushFileBuffers(h)) give_up(::GetLastError(), true);
    if (!::CloseHandle(h)) give_up(::GetLastError(), false);
    if (!::MoveFileExW(part.c_str(), path.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        give_up(::GetLastError(), false);
}

}  // namespace tandrel
