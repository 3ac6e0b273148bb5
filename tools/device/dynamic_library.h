#pragma once
// A shared library opened at run time with the platform's loader (dlopen, LoadLibrary).
#include <string>

// Calling convention of a vendor library's exported C calls (stdcall on 32-bit Windows).
#if defined(_WIN32)
#define TANDREL_LIBRARY_CALL __stdcall
#else
#define TANDREL_LIBRARY_CALL
#endif

namespace tandrel::device::dynlib {

// The library, or null (load_error() then says why).
void* open_library(const std::string& name);
void* find_symbol(void* lib, const char* name);
void close_library(void* lib);
std::string load_error();

}  // namespace tandrel::device::dynlib
