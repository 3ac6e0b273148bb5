/*
 * Trims text by locating the first and last characters to keep and copying what lies between.
 */
#include "common/text.h"

namespace tandrel {

std::string strip(std::string_view text, std::string_view chars) {
    const auto first = text.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    // A kept character exists here, so the second search succeeds: " ab " gives 3 - 1, length 2 +
    // 1 - 1 = 2.
    return std::string(text.substr(first, text.find_last_not_of(chars) - first + 1));
}

}  // namespace tandrel
