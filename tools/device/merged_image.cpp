/*
 * Recognises files made of back-to-back segments, each a 16-byte header followed by its image
 * bytes, and turns the user's chosen files into an ordered list of update commands.
 * build_update_commands first has is_merged_binary walk the whole file; only an accepted file goes
 * on to append_merged_files, which copies each segment to a temporary file and does not compare
 * checksums itself. The resulting commands carry streams that open those files on first use.
 * split_merged_image applies the same acceptance rules to bytes already in memory and writes
 * nothing to disk.
 */
#include "tools/device/merged_image.h"

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "tools/device/image_file.h"
#include "tools/device/module_update.h"
#include "tools/device/temp_file.h"
#include "tools/device/xmodem_crc.h"

namespace tandrel::device {

namespace {

// The 64-bit type keeps offset sums from wrapping: a length of 0xFFFFFFFF plus the header is
// 0x10000000F.
constexpr std::uint64_t HEADER_LENGTH = 16;
[[maybe_unused]] constexpr std::uint8_t HEADER_VERSION = 0;  // readers do not check it
constexpr std::size_t COPY_CHUNK = 64 * 1024;

struct SegmentHeader {
    int file_type;
    // Counts the image bytes after the header, not the header itself.
    std::uint32_t length;
    std::uint16_t checksum;
};

// Fields are little-endian: type at bytes 2-3, length at 4-7, checksum at 14-15. Length bytes 00
// 40 00 00 give 0x4000, or 16384. The other bytes are not interpreted, but the checksum still
// covers them.
SegmentHeader parse_header(const std::uint8_t* h) {
    auto le16 = [&](int at) { return static_cast<std::uint16_t>(h[at] | h[at + 1] << 8); };
    // Each byte is widened to unsigned first, because a top byte of 0x80 or more shifted by 24
    // would not fit a signed int.
    std::uint32_t length =
        static_cast<std::uint32_t>(h[4]) | static_cast<std::uint32_t>(h[5]) << 8 |
        static_cast<std::uint32_t>(h[6]) << 16 | static_cast<std::uint32_t>(h[7]) << 24;
    return {le16(2), length, le16(14)};
}

// Finds the size by seeking to the end and leaves the stream there, so a caller must seek before
// reading; read_header does so with an absolute offset.
std::ifstream open_image(const std::string& filename, std::uint64_t& size) {
    std::ifstream in = std::move(*open_image_file(filename));
    in.seekg(0, std::ios::end);
    auto end = in.tellg();
    if (in.fail() || end < 0) throw DeviceError(fmt::format("Can't read {}", filename));
    size = static_cast<std::uint64_t>(end);
    return in;
}

// Reads the header at `offset`; false when the file ends inside it.
bool read_header(std::ifstream& in, const std::string& filename, std::uint64_t offset,
                 std::uint8_t (&header)[HEADER_LENGTH]) {
    // A read that ran into the end of the file leaves failbit set, and seekg does nothing while it
    // is set.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(header), HEADER_LENGTH);
    // Only badbit counts as a read error. A short read at the end of the file sets failbit instead
    // and shows up in gcount.
    if (in.bad()) throw DeviceError(fmt::format("Can't read {}", filename));
    return static_cast<std::uint64_t>(in.gcount()) == HEADER_LENGTH;
}

// Passes up to `count` bytes from the current position to `sink` in chunks; returns how many.
template <typename Sink>
std::uint64_t stream_bytes(std::ifstream& in, const std::string& filename, std::uint64_t count,
                           Sink&& sink) {
    // The buffer has a fixed size, so a huge length in a header does not lead to a huge
    // allocation. A count of 150000 is passed on as 65536, 65536 and 18928 bytes.
    std::vector<std::uint8_t> chunk(COPY_CHUNK);
    std::uint64_t done = 0;
    while (done < count) {
        auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(COPY_CHUNK, count - done));
        in.read(reinterpret_cast<char*>(chunk.data()), want);
        if (in.bad()) throw DeviceError(fmt::format("Can't read {}", filename));
        auto got = static_cast<std::size_t>(in.gcount());
        // End of file. Without this exit a count larger than the file would loop forever; the
        // caller compares the returned total with what it asked for.
        if (got == 0) break;
        sink(std::span<const std::uint8_t>(chunk.data(), got));
        done += got;
    }
    return done;
}

}  // namespace

bool TempImageBuf::open_once() {
    if (is_open()) return true;
    if (_used) return false;
    // Set before the attempt, so a failed open also uses up the single chance.
    _used = true;
    return open(_path, std::ios::in | std::ios::binary) != nullptr;
}

TempImageBuf::pos_type TempImageBuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                             std::ios_base::openmode which) {
    // Even a plain position query such as tellg arrives here and opens the file. A position of -1
    // is how a stream buffer reports a failed seek.
    if (!open_once()) return pos_type(off_type(-1));
    return std::filebuf::seekoff(off, dir, which);
}

TempImageBuf::pos_type TempImageBuf::seekpos(pos_type pos, std::ios_base::openmode which) {
    if (!open_once()) return pos_type(off_type(-1));
    return std::filebuf::seekpos(pos, which);
}

// The buffer is empty until the first read, so a reader that never seeks opens the file here.
TempImageBuf::int_type TempImageBuf::underflow() {
    if (!open_once()) return traits_type::eof();
    return std::filebuf::underflow();
}

// The null result doubles as the test for an unknown type when containers are checked. The types
// named here must match those in file_type_command, or an accepted container could fail while
// being split.
const char* file_type_name(int file_type) {
    switch (file_type) {
        case FILE_TYPE_SYS_IMG:
            return "system image";
        case FILE_TYPE_USER_APP:
            return "user application";
        case FILE_TYPE_NETWORK_INFO:
            return "network information";
        case FILE_TYPE_SYS_IMG_2:
            return "system image part 2";
        default:
            return nullptr;
    }
}

// Segments must fill the data exactly. With lengths 100 and 50 the headers sit at 0 and 116 and
// the data ends at 182; ten extra bytes would be taken for a cut-short header and rejected. The
// returned spans point into data, which must outlive them.
std::optional<std::vector<MergedSegment>> split_merged_image(std::span<const std::uint8_t> data) {
    if (data.size() <= HEADER_LENGTH) return std::nullopt;
    std::vector<MergedSegment> segments;
    std::uint64_t offset = 0;
    while (offset < data.size()) {
        if (data.size() - offset < HEADER_LENGTH) return std::nullopt;
        std::uint8_t header[HEADER_LENGTH];
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), HEADER_LENGTH, header);
        const SegmentHeader h = parse_header(header);
        if (!file_type_name(h.file_type)) return std::nullopt;
        // The check above guarantees at least 16 bytes remain, so this subtraction cannot wrap. It
        // must also precede subspan, which requires a range within the data.
        if (data.size() - offset - HEADER_LENGTH < h.length) return std::nullopt;
        const auto body = data.subspan(offset + HEADER_LENGTH, h.length);
        // parse_header has already saved the stored checksum, so clearing its bytes loses nothing.
        header[14] = header[15] = 0;
        if (calc_crc(body, calc_crc(header)) != h.checksum) return std::nullopt;
        segments.push_back({h.file_type, body});
        offset += HEADER_LENGTH + h.length;
    }
    return segments;
}

// The formatted string is static so that the returned pointer stays valid after the call.
const char* file_type_command(int file_type) {
    // "a" and the load address in lower-case hexadecimal: "a4000".
    static const std::string system_image = fmt::format("a{:x}", FIRMWARE_START_ADDRESS);
    switch (file_type) {
        case FILE_TYPE_SYS_IMG:
            return system_image.c_str();
        case FILE_TYPE_USER_APP:
            return "s";
        case FILE_TYPE_NETWORK_INFO:
            return "o";
        case FILE_TYPE_SYS_IMG_2:
            return "S";
        default:
            return nullptr;
    }
}

// An ordinary image is an expected input and gives false; exceptions are left for files that
// cannot be opened or read.
bool is_merged_binary(const std::string& filename) {
    std::uint64_t size = 0;
    std::ifstream in = open_image(filename, size);
    if (size <= HEADER_LENGTH) return false;
    for (std::uint64_t offset = 0; offset < size;) {
        std::uint8_t header[HEADER_LENGTH];
        if (!read_header(in, filename, offset, header)) return false;
        SegmentHeader h = parse_header(header);
        if (!file_type_name(h.file_type)) return false;
        // The checksum covers the header with its own two bytes as 0, then the image bytes.
        header[14] = header[15] = 0;
        std::uint16_t crc = calc_crc(header);
        std::uint64_t present =
            stream_bytes(in, filename, h.length,
                         [&](std::span<const std::uint8_t> data) { crc = calc_crc(data, crc); });
        // A segment cut short (a truncated download) must not pass on the bytes it still has.
        if (present != h.length || crc != h.checksum) return false;
        offset += HEADER_LENGTH + h.length;
    }
    return true;
}

void append_merged_files(const std::string& filename, std::vector<UpdateCommand>& commands) {
    std::uint64_t size = 0;
    std::ifstream in = open_image(filename, size);
    std::vector<UpdateCommand> split;
    // A split that fails leaves none of its temporary files behind.
    std::vector<std::string> made;
    try {
        for (std::uint64_t offset = 0; offset < size;) {
            std::uint8_t header[HEADER_LENGTH];
            if (!read_header(in, filename, offset, header)) {
                throw DeviceError(
                    fmt::format("Can't read {}: a segment header is cut short", filename));
            }
            SegmentHeader h = parse_header(header);
            const char* command = file_type_command(h.file_type);
            if (!command) {
                throw DeviceError(
                    fmt::format("Can't read {}: unknown image type {}", filename, h.file_type));
            }

            TempFile temp("tandrel-image-");
            // Recorded before any data is written, so a failed write or a short segment still gets
            // this file removed below.
            made.push_back(temp.path());
            std::uint64_t copied =
                stream_bytes(in, filename, h.length,
                             [&](std::span<const std::uint8_t> data) { temp.write(data); });
            if (copied != h.length) {
                throw DeviceError(fmt::format("Can't read {}: a segment is cut short", filename));
            }
            temp.close();
            // Closed now and opened again only when its turn comes.
            split.push_back({command, fmt::format("{}({})", filename, file_type_name(h.file_type)),
                             std::make_shared<TempImageStream>(temp.path())});
            offset += HEADER_LENGTH + h.length;
        }
    } catch (...) {
        // The streams refer to paths about to be deleted, so they are dropped first. The original
        // error then goes on to the caller.
        split.clear();
        for (const std::string& path : made) remove_file_quietly(path);
        throw;
    }
    // The caller's list is touched only once every segment has been copied, so a failure midway
    // leaves it as it was.
    commands.insert(commands.end(), std::make_move_iterator(split.begin()),
                    std::make_move_iterator(split.end()));
}

std::vector<UpdateCommand> build_update_commands(const std::optional<std::string>& system_image,
                                                 const std::optional<std::string>& user_app,
                                                 const std::optional<std::string>& network_info) {
    std::vector<UpdateCommand> commands;
    auto chosen = [](const std::optional<std::string>& path) { return path && !path->empty(); };
    // A merged file may sit in either image slot; its segments go to the commands of their types.
    auto add_image = [&](const std::string& path, int file_type) {
        // For a merged file the slot's own type is ignored. For a plain one, the null handle means
        // the image is read from the path in the name.
        if (is_merged_binary(path)) {
            append_merged_files(path, commands);
        } else {
            commands.push_back({file_type_command(file_type), path, nullptr});
        }
    };
    // Order follows the slots, not the types: a plain system image plus a merged user slot holding
    // types 1 and 2 gives a4000, a4000, s.
    if (chosen(system_image)) add_image(*system_image, FILE_TYPE_SYS_IMG);
    if (chosen(user_app)) add_image(*user_app, FILE_TYPE_USER_APP);
    // Network information is never examined for merged content.
    if (chosen(network_info)) {
        commands.push_back({file_type_command(FILE_TYPE_NETWORK_INFO), *network_info, nullptr});
    }
    return commands;
}

}  // namespace tandrel::device
