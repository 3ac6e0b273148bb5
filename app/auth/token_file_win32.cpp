#include "app/auth/token_file.h"

#include <fstream>
#include <system_error>

#include "app/auth/token_cache.h"

namespace tandrel::app::zentrik_auth {

// No FIFOs to block on here: what is not a regular file (a folder, a link) is ignored.
TokenFileBytes read_token_file_bytes(const std::filesystem::path& file) {
    const auto ignored_because = [](const std::string& why) {
        return TokenFileBytes{.ignored_because = why};
    };
    std::error_code error;
    const auto status = std::filesystem::symlink_status(file, error);
    if (error || status.type() == std::filesystem::file_type::not_found) {
        if (status.type() == std::filesystem::file_type::not_found ||
            error == std::errc::no_such_file_or_directory)
            return {.missing = true};
        return ignored_because("cannot be opened (" + error.message() + ")");
    }
    if (status.type() != std::filesystem::file_type::regular) {
        return ignored_because("is not a regular file");
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) return ignored_because("cannot be opened");
    TokenFileBytes got;
    char buffer[4096];
    while (in) {
        in.read(buffer, sizeof buffer);
        got.text.append(buffer, static_cast<std::size_t>(in.gcount()));
        // It may grow while we read.
        if (static_cast<long>(got.text.size()) > MAX_TOKEN_FILE_BYTES)
            return ignored_because("is too large to hold a token");
    }
    if (in.bad()) return ignored_because("cannot be read");
    return got;
}

}  // namespace tandrel::app::zentrik_auth
