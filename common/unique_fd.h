/*
 * Holds at most one descriptor, with -1 for none, and closes it on destruction, reset or move
 * assignment. Moving leaves the source at -1, so two objects never close the same number.
 */
#pragma once
// An owned POSIX descriptor: closed once, on every way out.
#include <unistd.h>

#include <utility>

namespace tandrel {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : _fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            // The descriptor held so far is closed before the new one is taken over; the
            // self-check above keeps a self-move from closing it.
            reset();
            _fd = std::exchange(other._fd, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return _fd; }
    bool valid() const { return _fd >= 0; }
    void reset() {
        if (_fd >= 0) ::close(_fd);
        _fd = -1;
    }

  private:
    int _fd = -1;
};

}  // namespace tandrel
