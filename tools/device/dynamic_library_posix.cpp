/*
 * Passes library handles through as plain pointers: what open_library returns goes to find_symbol
 * and close_library, and load_error puts the latest failure into words.
 */
#include <dlfcn.h>

#include "tools/device/dynamic_library.h"

namespace tandrel::device::dynlib {

void* open_library(const std::string& name) {
    return ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* find_symbol(void* lib, const char* name) {
    return ::dlsym(lib, name);
}

void close_library(void* lib) {
    ::dlclose(lib);
}

std::string load_error() {
    // dlerror clears its message as it returns it, so a second call without a new failure gives
    // "unknown error".
    const char* e = ::dlerror();
    return e ? e : "unknown error";
}

}  // namespace tandrel::device::dynlib
