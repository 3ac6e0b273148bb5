/*
 * Writes the bytes under a ".part" name, syncs them, then renames, so a reader of the final name
 * never meets a half-written file. Two writers of one path would share the same ".part" file.
 */
#include "common/whole_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace tandrel {

void write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::filesystem::path part = path;
    part += ".part";
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw std::runtime_error(std::strerror(errno));
    // The error arrives as an argument because close and unlink may overwrite errno.
    const auto give_up = [&](int error, bool close_it) {
        if (close_it) ::close(fd);
        ::unlink(part.c_str());
        throw std::runtime_error(std::strerror(error));
    };
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) give_up(errno, true);
        // write may take fewer bytes than asked; the loop goes on from there.
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) give_up(errno, true);
    // After a failed close the descriptor must not be closed again, hence false.
    if (::close(fd) != 0) give_up(errno, false);
    if (std::rename(part.c_str(), path.c_str()) != 0) give_up(errno, false);
}

}  // namespace tandrel
