#include "tools/log_util/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <vector>

#include "tools/devlog/log_render.h"

namespace tandrel::log_util {
namespace {

[[noreturn]] void fail(const std::string& file, int error) {
    throw std::runtime_error("Failed to read " + file + ": " + std::strerror(error));
}

}  // namespace

void decode_log_file(const std::string& file, const std::function<void(std::string_view)>& sink) {
    // Without O_NONBLOCK a FIFO would block the open with no word to the user.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) fail(file, errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // A log is a regular file: a device such as /dev/zero would be decoded for ever.
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail(file, errno);
    if (S_ISDIR(st.st_mode)) fail(file, EISDIR);
    if (!S_ISREG(st.st_mode))
        throw std::runtime_error("Failed to read " + file + ": not a regular file");
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    tandrel::devlog::LogTextStream stream(sink);
    std::vector<std::uint8_t> buffer(FILE_CHUNK);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(file, errno);
        if (n == 0) break;
        stream.feed(std::span(buffer).first(static_cast<std::size_t>(n)));
    }
    stream.finish();
}

}  // namespace tandrel::log_util
