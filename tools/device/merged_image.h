#pragma once
// Image types, update commands, and the merged-image container: several images, each under a
// 16-byte header with a CRC, split into temporary files before programming.
#include <cstdint>
#include <fstream>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tandrel::device {

// Image types and their bootloader commands.
inline constexpr int FILE_TYPE_SYS_IMG = 1;
inline constexpr int FILE_TYPE_USER_APP = 2;
inline constexpr int FILE_TYPE_NETWORK_INFO = 3;
inline constexpr int FILE_TYPE_SYS_IMG_2 = 4;
inline constexpr std::uint32_t FIRMWARE_START_ADDRESS = 0x4000;
// Name of an image type, or nullptr for a number outside 1..4.
const char* file_type_name(int file_type);
// Bootloader command of an image type ("a4000", "s", "o", "S"), or nullptr.
const char* file_type_command(int file_type);

// One image to program: the bootloader command, the name shown in progress, and an open stream
// on a temporary file holding the image, or none to read the image from the name as a path.
struct UpdateCommand {
    std::string command;
    std::string name;
    std::shared_ptr<std::istream> handle;
    bool operator==(const UpdateCommand&) const = default;
};

// True when the file is a valid merged-image container: every segment of a known type, complete,
// and with a matching checksum. Throws DeviceError "Can't open <name>" when it cannot be read.
bool is_merged_binary(const std::string& filename);

// One image of a merged container held in memory: a view into the container's bytes.
struct MergedSegment {
    int file_type;
    std::span<const std::uint8_t> bytes;
};

// The segments of a merged container held in memory, in order, by the rules of is_merged_binary;
// nullopt when the bytes are no valid container.
std::optional<std::vector<MergedSegment>> split_merged_image(std::span<const std::uint8_t> data);

// Splits a merged file into temporary files (which stay on disk) and appends one update command
// per segment, in file order. A split that fails leaves no temporary file behind.
void append_merged_files(const std::string& filename, std::vector<UpdateCommand>& commands);

// The shared rule: system image and user application (split when merged), then network
// information. An empty path counts as not chosen.
std::vector<UpdateCommand> build_update_commands(const std::optional<std::string>& system_image,
                                                 const std::optional<std::string>& user_app,
                                                 const std::optional<std::string>& network_info);

// The buffer of an image split out of a merged file. It opens its temporary file at first use and
// once only, so a long list of segments holds no descriptor until each one's turn comes, and a
// handle closed after programming cannot be programmed again.
class TempImageBuf : public std::filebuf {
  public:
    explicit TempImageBuf(std::string path) : _path(std::move(path)) {}
    // Opens the file unless it was opened before; true when it is open now.
    bool open_once();

  protected:
    pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                     std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
    int_type underflow() override;

  private:
    std::string _path;
    bool _used = false;
};

class TempImageStream : public std::istream {
  public:
    explicit TempImageStream(std::string path) : std::istream(nullptr), _buf(std::move(path)) {
        rdbuf(&_buf);
    }

  private:
    TempImageBuf _buf;
};

}  // namespace tandrel::device
