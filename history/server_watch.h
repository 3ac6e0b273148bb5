#pragma once
// A deadline for each call to the line's server. A server can stop answering after the connection
// was made (frozen, a cable pulled between two routers); libpq then waits for ever, and so would a
// push or the window. The watch cuts the connection's socket when a call runs past its deadline,
// which makes libpq fail the call at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tandrel::history {

class ServerWatch {
  public:
    // `handle` is the Qt SQL driver's handle of a PostgreSQL connection (a PGconn*).
    explicit ServerWatch(void* handle);
    ~ServerWatch();
    ServerWatch(const ServerWatch&) = delete;
    ServerWatch& operator=(const ServerWatch&) = delete;

    // While one lives, the call it covers must end within `limit`. Nested scopes share the
    // outermost one's deadline.
    class Scope {
      public:
        Scope(ServerWatch* watch, std::chrono::milliseconds limit);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        ServerWatch* _watch;
    };

    // Whether a call ran past its deadline and the connection was cut.
    bool fired() const;
    // Cuts the connection now (from any thread): the call in hand ends at once.
    void cut();

  private:
    void run();
    int _socket = -1;
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    // Changed under the mutex; atomic as well, so a reader never needs to trust a checker's view
    // of the condition variable's hand-over.
    std::atomic<int> _depth{0};
    std::atomic<std::chrono::steady_clock::rep> _deadline{0};
    std::atomic<bool> _fired{false};
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

}  // namespace tandrel::history
