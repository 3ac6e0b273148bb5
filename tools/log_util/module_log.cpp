#include "tools/log_util/module_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tools/device/errors.h"
#include "tools/devlog/hex.h"
#include "tools/log_util/line_read.h"

namespace tandrel::log_util {
namespace {

using tandrel::device::CancelledError;
using tandrel::device::SerialPort;

constexpr std::string_view DUMP_COMMAND = "x";
constexpr std::string_view PURGE_COMMAND = "!";
constexpr const char* BLANKS = " \t\n\v\f\r";

void send(SerialPort& port, std::string_view command) {
    port.write(command);
    port.flush();
}

[[noreturn]] void fail_file(const std::string& file, int error) {
    throw std::runtime_error("Failed to write " + file + ": " + std::strerror(error));
}

}  // namespace

std::string read_log_dump(SerialPort& port, std::stop_token stop) {
    // Nothing read before the command belongs to the dump.
    port.reset_input_buffer();
    send(port, DUMP_COMMAND);
    std::string dump;
    // A line longer than a line read comes in pieces; a short last piece is still data.
    bool continued = false;
    for (std::string line; !(line = read_line(port, stop)).empty();) {
        const bool short_line = !continued && line.size() <= MAX_NON_DATA_LINE;
        continued = line.size() == MAX_LINE && line.back() != '\n';
        if (short_line) continue;
        const auto first = line.find_first_not_of(BLANKS);
        if (first == std::string::npos) continue;
        dump.append(line, first, line.find_last_not_of(BLANKS) + 1 - first);
    }
    return dump;
}

void store_log(const std::string& file, const std::string& dump) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) fail_file(file, errno);
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    const auto bytes = tandrel::devlog::hex_to_bytes(dump);
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail_file(file, errno);
        written += static_cast<std::size_t>(n);
    }
    closer.fd = -1;
    // Some file systems report a failed write only here.
    if (::close(fd) != 0) fail_file(file, errno);
}

PurgeResult purge_log(SerialPort& port, std::stop_token stop) {
    for (;;) {
        send(port, PURGE_COMMAND);
        const std::string reply = read_line(port, stop);
        if (reply.find("purged") != std::string::npos) return PurgeResult::PURGED;
        if (reply.find("Fail") != std::string::npos) return PurgeResult::FAILED;
    }
}

}  // namespace tandrel::log_util
