#include <windows.h>

#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "common/win32_text.h"
#include "tools/device/errors.h"
#include "tools/device/temp_file.h"

namespace tandrel::device {

namespace {

// Names are tried until one is new; a clash is all but impossible, a loop bound keeps it finite.
constexpr int NAME_ATTEMPTS = 100;
constexpr char NAME_CHARS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

HANDLE handle_of(std::intptr_t native) {
    return reinterpret_cast<HANDLE>(native);
}

}  // namespace

TempFile::TempFile(std::string_view prefix) {
    // %TEMP% (or %TMP%, %USERPROFILE%), as GetTempPath reports it.
    wchar_t folder[MAX_PATH + 1];
    DWORD n = ::GetTempPathW(MAX_PATH + 1, folder);
    std::filesystem::path dir = n > 0 && n <= MAX_PATH ? std::filesystem::path(folder)
                                                       : std::filesystem::current_path();
    std::random_device seed;
    std::mt19937_64 random(seed());
    DWORD error = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < NAME_ATTEMPTS && error == ERROR_FILE_EXISTS; ++attempt) {
        std::string name(prefix);
        for (int i = 0; i < 6; ++i) name += NAME_CHARS[random() % (sizeof NAME_CHARS - 1)];
        std::filesystem::path path = dir / win32::widen(name);
        // CREATE_NEW never opens an existing file; the default security of a file under the
        // user's temporary folder gives access to that user (and administrators) only.
        HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            _path = win32::narrow(path.wstring());
            _native = reinterpret_cast<std::intptr_t>(h);
            return;
        }
        error = ::GetLastError();
    }
    throw DeviceError(fmt::format("Can't create a temporary file in {}: {}",
                                  win32::narrow(dir.wstring()), win32::error_text(error)));
}

TempFile::~TempFile() {
    if (_native != -1) ::CloseHandle(handle_of(_native));
}

void TempFile::write(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(handle_of(_native), data.data(), chunk, &written, nullptr)) {
            throw DeviceError(fmt::format("Can't write the temporary file {}: {}", _path,
                                          win32::error_text(::GetLastError())));
        }
        data = data.subspan(written);
    }
}

void TempFile::close() {
    if (_native == -1) return;
    HANDLE h = handle_of(_native);
    _native = -1;
    if (!::CloseHandle(h)) {
        throw DeviceError(fmt::format("Can't write the temporary file {}: {}", _path,
                                      win32::error_text(::GetLastError())));
    }
}

void remove_file_quietly(const std::string& path) {
    ::DeleteFileW(win32::widen(path).c_str());
}

}  // namespace tandrel::device
