#pragma once
// A job: the images every unit of a run gets, read once, before any unit is touched. What is
// programmed is exactly these bytes and what is recorded is their SHA-256, so a file replaced on
// disk while units are programmed changes nothing. Merged containers are split in memory.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/image_role.h"

namespace tandrel::engine {

// A job whose images cannot be used; the text names the file and what to do. No unit was touched.
class JobError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A file a front end chose for a slot of the job.
struct ImageChoice {
    std::filesystem::path path;
    std::string sha256;  // lower-case hex the file must have; empty: whatever it holds now
    std::string source = "file";  // "file", or the address a downloaded file came from
};

// After the boot: a line of the application's own output must match `pattern` (a regular
// expression; a group named "version" is kept) within `within`, or the unit fails at "check".
struct OutputExpect {
    std::string pattern;
    std::chrono::milliseconds within{0};
    bool operator==(const OutputExpect&) const = default;
};

// What a front end asks for: the window's fields, a station job file, an updater command line.
struct JobRequest {
    std::string name;  // the job's name; empty for a bench run
    std::string lot;   // the lot every run of the job carries; empty: none
    std::optional<ImageChoice> system_image;  // may be a merged container
    std::optional<ImageChoice> user_app;      // may be a merged container
    std::optional<ImageChoice> network_info;  // never examined for merged content
    std::optional<ImageChoice> ble_image;     // a Corvane's BLE adapter firmware
    bool purge_logs = false;
    // Where the log's safety copy goes, as the front end named it to the user; empty: a name
    // of the engine's own under the unit's folder.
    std::filesystem::path purge_copy;
    bool boot = false;
    std::optional<OutputExpect> expect;  // only with boot
    unsigned baud = 115200;
};

// One image to program: the bytes and everything said about them.
struct ImagePiece {
    ImageRole role = ImageRole::SYSTEM_IMAGE;
    std::string name;             // the file, or "<merged file>(<role>)" for a segment
    std::filesystem::path file;   // the file it was read from
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;  // never null, never empty
    std::string sha256;           // of `bytes`
    std::string source = "file";
    std::string command() const;  // image_command(role)
    std::uint64_t size() const { return bytes ? bytes->size() : 0; }
};

struct Job {
    std::string name;
    std::string lot;
    std::vector<ImagePiece> module_images;  // in programming order, merged containers split
    std::optional<ImagePiece> ble_image;
    bool purge_logs = false;
    std::filesystem::path purge_copy;
    bool boot = false;
    std::optional<OutputExpect> expect;  // only with boot
    unsigned baud = 115200;
    bool empty() const { return module_images.empty() && !ble_image; }
};

// Largest image taken: a module's flash, and the BLE adapter's limit.
inline constexpr std::uint64_t MAX_MODULE_IMAGE_BYTES = std::uint64_t{8} << 20;
inline constexpr std::uint64_t MAX_BLE_IMAGE_BYTES = std::uint64_t{4} << 20;

// Reads every chosen file once (bytes and SHA-256), checks it against its pinned digest, refuses
// empty and oversized images and splits merged containers into their segments (each to the
// command of its own type). Throws JobError naming the file; nothing is left on disk.
Job prepare_job(const JobRequest& request);

// Lower-case hex SHA-256.
std::string sha256_hex(const std::vector<std::uint8_t>& bytes);

}  // namespace tandrel::engine
