#pragma once
// The FTDI D2XX library, loaded when first needed. Only what the kit reset uses.
#include <cstdint>
#include <memory>
#include <string>

#include "tools/device/errors.h"

namespace tandrel::device {

// The library could not open a device or talk to it.
class D2xxDeviceError : public DeviceError {
  public:
    using DeviceError::DeviceError;
};

class D2xx {
  public:
    class Device {
      public:
        virtual ~Device() = default;
        // The "description" entry of the device information, as raw bytes.
        virtual std::string description() = 0;
        virtual void set_bit_mode(std::uint8_t mask, std::uint8_t mode) = 0;
        virtual void close() = 0;
    };
    virtual ~D2xx() = default;
    // Opens the device at an index counted from 0; throws D2xxDeviceError.
    virtual std::unique_ptr<Device> open(int index) = 0;
};

// Loads the library with dlopen (name per OS; $TANDREL_D2XX_LIBRARY overrides it). Null when it
// is not installed or lacks a needed call.
std::shared_ptr<D2xx> load_d2xx_library();

}  // namespace tandrel::device
