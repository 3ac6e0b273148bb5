// Arbitrary bytes as a merged-image file: it is a container or it is not; a container splits into
// one image per segment, each under its type's command, byte for byte as in the file, and a split
// that fails leaves no temporary file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/device/errors.h"
#include "tools/device/merged_image.h"
#include "tools/device/xmodem_crc.h"

namespace {

namespace device = tandrel::device;
namespace fs = std::filesystem;

void check(bool condition) {
    if (!condition) std::abort();
}

std::uint32_t le32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

struct Segment {
    int type;
    std::vector<std::uint8_t> data;
};

// The segments as the format lays them out, or nothing when a header or a segment is cut short.
std::optional<std::vector<Segment>> segments_of(const std::vector<std::uint8_t>& file) {
    std::vector<Segment> out;
    for (std::size_t at = 0; at < file.size();) {
        if (file.size() - at < 16) return std::nullopt;
        const std::uint32_t length = le32(&file[at + 4]);
        if (file.size() - at - 16 < length) return std::nullopt;
        out.push_back({file[at + 2] | file[at + 3] << 8,
                       {file.begin() + static_cast<std::ptrdiff_t>(at + 16),
                        file.begin() + static_cast<std::ptrdiff_t>(at + 16 + length)}});
        at += 16 + length;
    }
    return out;
}

// Writes each segment's correct checksum, so the fuzzer reaches past the check.
void seal(std::vector<std::uint8_t>& file) {
    for (std::size_t at = 0; file.size() - at >= 16;) {
        const std::uint32_t length = le32(&file[at + 4]);
        if (file.size() - at - 16 < length) return;
        file[at + 14] = file[at + 15] = 0;
        std::uint16_t crc = device::calc_crc(std::span(&file[at], 16));
        crc = device::calc_crc(std::span(&file[at + 16], length), crc);
        file[at + 14] = static_cast<std::uint8_t>(crc & 0xFF);
        file[at + 15] = static_cast<std::uint8_t>(crc >> 8);
        at += 16 + length;
    }
}

std::size_t temp_files(const fs::path& folder) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        n += entry.path().filename().string().rfind("tandrel-image-", 0) == 0;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path folder = [] {
        // In memory where the system has it: the files are rewritten for every input.
        const fs::path base =
            fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        fs::path p = base / ("fuzz-merged-" + std::to_string(getpid()));
        fs::create_directories(p);
        setenv("TMPDIR", p.c_str(), 1);
        return p;
    }();
    if (size == 0) return 0;
    std::vector<std::uint8_t> file(data + 1, data + size);
    if (data[0] & 1) seal(file);
    const std::string path = (folder / "merged.bin").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));

    const bool merged = device::is_merged_binary(path);
    const auto layout = segments_of(file);
    if (merged) check(layout && !layout->empty());
    std::vector<device::UpdateCommand> commands;
    try {
        device::append_merged_files(path, commands);
    } catch (const device::DeviceError&) {
        // Refused: only a file with a cut-short or unknown segment, and nothing left behind.
        check(!merged && commands.empty() && temp_files(folder) == 0);
        return 0;
    }
    check(layout.has_value() && commands.size() == layout->size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const char* command = device::file_type_command((*layout)[i].type);
        check(command && commands[i].command == command && commands[i].handle);
        const std::vector<std::uint8_t> image{std::istreambuf_iterator<char>(*commands[i].handle),
                                              std::istreambuf_iterator<char>()};
        check(image == (*layout)[i].data);
    }
    commands.clear();
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind("tandrel-image-", 0) == 0) fs::remove(entry);
    return 0;
}
