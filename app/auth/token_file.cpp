#include "app/auth/token_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/auth/token_cache.h"

namespace tandrel::app::zentrik_auth {

TokenFileBytes read_token_file_bytes(const std::filesystem::path& file) {
    const auto ignored_because = [](const std::string& why) {
        return TokenFileBytes{.ignored_because = why};
    };
    // Non-blocking, so opening a FIFO returns at once; what it is decides whether it is read.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {.missing = true};
        return ignored_because(std::string("cannot be opened (") + std::strerror(errno) + ")");
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return ignored_because("is not a regular file");
    if (info.st_size > MAX_TOKEN_FILE_BYTES) return ignored_because("is too large to hold a token");
    TokenFileBytes got;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            return ignored_because(std::string("cannot be read (") + std::strerror(errno) + ")");
        if (n == 0) break;
        got.text.append(buffer, static_cast<std::size_t>(n));
        // It may grow while we read.
        if (static_cast<long>(got.text.size()) > MAX_TOKEN_FILE_BYTES)
            return ignored_because("is too large to hold a token");
    }
    return got;
}

}  // namespace tandrel::app::zentrik_auth
