#pragma once
#include <stdexcept>

namespace velqa {

// The peer NAKed the packet whose acknowledgement was awaited.
class NAKError : public std::runtime_error {
  public:
    NAKError() : std::runtime_error("NAK received waiting for ACK") {}
};

// The link was resynchronised while a payload was queued or in flight; it was discarded.
class ResyncError : public std::runtime_error {
  public:
    ResyncError() : std::runtime_error("Resync occurred") {}
};

// An acknowledgement or a payload did not arrive in time.
class TimeoutError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace velqa
