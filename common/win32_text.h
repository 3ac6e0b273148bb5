#pragma once
// Windows text at the edge: the API speaks UTF-16, the rest of the code UTF-8.
#include <cstdint>
#include <string>
#include <string_view>

namespace tandrel::win32 {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's message for an error code (GetLastError), without the trailing line end, and the
// code itself: "The system cannot find the file specified. (error 2)".
std::string error_text(std::uint32_t code);

// An environment variable as UTF-8; empty when unset.
std::string environment(const char* name);

}  // namespace tandrel::win32
