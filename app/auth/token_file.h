#pragma once
// Reading the old token file (token_file.cpp, token_file_win32.cpp).
#include <filesystem>
#include <string>

namespace tandrel::app::zentrik_auth {

struct TokenFileBytes {
    bool missing = false;         // there is no such file
    std::string text;             // its bytes, when it was read
    std::string ignored_because;  // why it is not read: "is not a regular file", ...
};

TokenFileBytes read_token_file_bytes(const std::filesystem::path& file);

}  // namespace tandrel::app::zentrik_auth
