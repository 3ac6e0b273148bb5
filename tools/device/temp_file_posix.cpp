/*
 * Creates a uniquely named file and writes it through a raw descriptor, which doubles as the open
 * flag: once it is -1, close() and the destructor do nothing. The file outlives the object until
 * remove_file_quietly() unlinks it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "tools/device/errors.h"
#include "tools/device/temp_file.h"

namespace tandrel::device {

TempFile::TempFile(std::string_view prefix) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    // Reached, for instance, when TMPDIR names something that is not a directory.
    if (ec) dir = "/tmp";
    std::string pattern = (dir / (std::string(prefix) + "XXXXXX")).string();
    // mkostemp creates the file 0600.
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        throw DeviceError(fmt::format("Can't create a temporary file in {}: {}", dir.string(),
                                      std::strerror(errno)));
    }
    // mkostemp has replaced the X's in place, so this is the real name.
    _path = pattern;
    _native = fd;
}

TempFile::~TempFile() {
    if (_native >= 0) ::close(static_cast<int>(_native));
}

void TempFile::write(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        ssize_t n = ::write(static_cast<int>(_native), data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            throw DeviceError(fmt::format("Can't write the temporary file {}: {}", _path,
                                          std::strerror(errno)));
        }
        // A write may be partial: if 4 of 10 bytes go out, the next pass sends the other 6.
        data = data.subspan(static_cast<std::size_t>(n));
    }
}

void TempFile::close() {
    if (_native < 0) return;
    int fd = static_cast<int>(_native);
    // Cleared first, so after a throw the destructor cannot close a reused descriptor number.
    _native = -1;
    if (::close(fd) != 0) {
        throw DeviceError(
            fmt::format("Can't write the temporary file {}: {}", _path, std::strerror(errno)));
    }
}

void remove_file_quietly(const std::string& path) {
    ::unlink(path.c_str());
}

}  // namespace tandrel::device
