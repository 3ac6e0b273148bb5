#pragma once
// Opening image files. Only a regular file is an image: a FIFO would block the open, a device
// such as /dev/zero never ends, and a directory reports a nonsense size.
#include <fstream>
#include <memory>
#include <string>

namespace tandrel::device {

// Opens `path` for reading bytes. Throws DeviceError "Can't open <path>" when it cannot be
// opened or is not a regular file; never blocks on a FIFO.
std::unique_ptr<std::ifstream> open_image_file(const std::string& path);

// True when `path` can be opened for reading and is a regular file; never blocks.
bool is_readable_regular_file(const std::string& path);

}  // namespace tandrel::device
