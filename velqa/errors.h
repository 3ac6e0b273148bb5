#pragma once
#include <stdexcept>

namespace velqa {

// A value outside what the protocol allows ("Invalid tag", "MTU must be at least 1 byte").
class ValueError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

}  // namespace velqa
