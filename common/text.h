#pragma once
// Small text helpers shared by the tools, the window and the tests.
#include <string>
#include <string_view>

namespace tandrel {

// The characters isspace() accepts in the C locale.
inline constexpr std::string_view WHITESPACE = " \t\r\n\v\f";

// `text` without the leading and trailing characters found in `chars`.
std::string strip(std::string_view text, std::string_view chars = WHITESPACE);

}  // namespace tandrel
