#pragma once
#include <stdexcept>

namespace tandrel::ble {

// The adapter said or did something the update cannot go on with (no usable payload size, an
// image it cannot take).
class BleUpdateError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace tandrel::ble
