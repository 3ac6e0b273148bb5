#pragma once
// The version every command answers to --version: the text the window's title shows,
// "<project version>-<commit>".
#include <string>
#include <string_view>

namespace tandrel {

// "0.1-1a2b3c4" (the commit is "unknown" outside a git checkout).
std::string_view version_text();

// "<program> (Zentrik Tandrel) <version_text()>", the line --version prints.
std::string version_line(std::string_view program);

}  // namespace tandrel
