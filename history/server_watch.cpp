#include "history/server_watch.h"

#include <algorithm>

#ifndef _WIN32
#include <dlfcn.h>
#include <sys/socket.h>
#endif

namespace tandrel::history {

namespace {

// libpq is already in the process (Qt's PostgreSQL plugin loaded it); asking it by name keeps
// this library free of a link to it.
int socket_of(void* handle) {
#ifndef _WIN32
    if (!handle) return -1;
    using SocketOf = int (*)(const void*);
    // The plugin loads libpq privately, so it is not among the global symbols.
    void* library = nullptr;
    for (const char* name : {"libpq.so.5", "libpq.5.dylib", "libpq.dylib", "libpq.so"})
        if ((library = ::dlopen(name, RTLD_LAZY | RTLD_NOLOAD))) break;
    auto* pq_socket =
        reinterpret_cast<SocketOf>(::dlsym(library ? library : RTLD_DEFAULT, "PQsocket"));
    const int socket = pq_socket ? pq_socket(handle) : -1;
    if (library) ::dlclose(library);  // only drops the reference NOLOAD took
    return socket;
#else
    (void)handle;
    return -1;  // there the server's own statement timeout is the bound
#endif
}

}  // namespace

ServerWatch::ServerWatch(void* handle) : _socket(socket_of(handle)) {
    if (_socket >= 0) _thread = std::thread([this] { run(); });
}

ServerWatch::~ServerWatch() {
    {
        std::lock_guard lock(_mutex);
        _stop = true;
    }
    _changed.notify_all();
    if (_thread.joinable()) _thread.join();
}

bool ServerWatch::fired() const {
    std::lock_guard lock(_mutex);
    return _fired;
}

void ServerWatch::cut() {
    std::lock_guard lock(_mutex);
    if (_socket < 0 || _fired) return;
#ifndef _WIN32
    ::shutdown(_socket, SHUT_RDWR);
#endif
    _fired = true;
}

ServerWatch::Scope::Scope(ServerWatch* watch, std::chrono::milliseconds limit) : _watch(watch) {
    if (!_watch) return;
    {
        std::lock_guard lock(_watch->_mutex);
        if (_watch->_depth++ == 0)
            _watch->_deadline =
                (std::chrono::steady_clock::now() + limit).time_since_epoch().count();
    }
    _watch->_changed.notify_all();
}

ServerWatch::Scope::~Scope() {
    if (!_watch) return;
    {
        std::lock_guard lock(_watch->_mutex);
        --_watch->_depth;
    }
    _watch->_changed.notify_all();
}

void ServerWatch::run() {
    std::unique_lock lock(_mutex);
    while (!_stop) {
        if (_depth == 0 || _fired) {
            _changed.wait(lock);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        const std::chrono::steady_clock::time_point deadline{
            std::chrono::steady_clock::duration(_deadline.load())};
        if (now >= deadline) {
#ifndef _WIN32
            ::shutdown(_socket, SHUT_RDWR);
#endif
            _fired = true;
            continue;
        }
        // The steady deadline decides; the wait itself is on the system clock in short steps
        // (its pthread call is the one thread checkers follow, and a clock jump costs a second).
        const auto step =
            std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::seconds(1));
        _changed.wait_until(lock, std::chrono::system_clock::now() + step);
    }
}

}  // namespace tandrel::history
