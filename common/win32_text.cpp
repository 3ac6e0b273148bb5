/*
 * Converts between UTF-8 and UTF-16 with two calls each way, the first measuring and the second
 * filling. error_text() and environment() call the wide Windows API and bring its answers back
 * through narrow().
 */
#include "common/win32_text.h"

#include <windows.h>

#include <string>

namespace tandrel::win32 {

std::wstring widen(std::string_view utf8) {
    // The API treats a zero length as an error, so empty text returns early.
    if (utf8.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr,
                                  0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr,
                                  0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                          nullptr, nullptr);
    return out;
}

std::string error_text(std::uint32_t code) {
    wchar_t* buffer = nullptr;
    // The system allocates the message, hence the LocalFree() below. Inserts such as %1 stay as
    // text because no arguments are passed.
    DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n > 0 && buffer) text = narrow(std::wstring_view(buffer, n));
    if (buffer) ::LocalFree(buffer);
    // The closing full stop goes along with the line end, so the code in brackets follows the last
    // word directly.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
        text.pop_back();
    }
    if (text.empty()) return "error " + std::to_string(code);
    return text + " (error " + std::to_string(code) + ")";
}

std::string environment(const char* name) {
    std::wstring wname = widen(name);
    // This size includes the terminator, while the second call returns the length without it: 4,
    // then 3 for "abc". The resize drops the extra character.
    DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(n);
    return narrow(value);
}

}  // namespace tandrel::win32
