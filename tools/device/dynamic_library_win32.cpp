#include <windows.h>

#include <fmt/format.h>

#include "tools/device/dynamic_library.h"
#include "common/win32_text.h"

namespace tandrel::device::dynlib {

void* open_library(const std::string& name) {
    // A bare name is looked for beside the program and on the PATH, as Windows does for DLLs.
    return ::LoadLibraryW(win32::widen(name).c_str());
}

void* find_symbol(void* lib, const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(lib), name));
}

void close_library(void* lib) {
    ::FreeLibrary(static_cast<HMODULE>(lib));
}

std::string load_error() {
    return win32::error_text(::GetLastError());
}

}  // namespace tandrel::device::dynlib
