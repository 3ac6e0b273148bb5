#include "tools/device/d2xx.h"

namespace tandrel::device {

// Placeholder until the dlopen loader lands: behaves as if the library were not installed.
std::shared_ptr<D2xx> load_d2xx_library() { return nullptr; }

}  // namespace tandrel::device
