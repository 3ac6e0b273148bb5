#pragma once
// A station job: what every unit gets. Read from and written to a small JSON file; every image is
// checked (present, readable, digest as recorded) before any unit is touched.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tandrel::station {

// A job file or image that cannot be used; the text says which and what to do.
class JobError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct JobImage {
    std::filesystem::path path;  // absolute once loaded
    std::string sha256;          // lower-case hex; empty when the job does not pin it
    bool operator==(const JobImage&) const = default;
};

// Network information: a file, or the latest file of an SDK line resolved once per station.
enum class NetworkInfoSource { NONE, FILE, LATEST_SDK2, LATEST_SDK1 };

// After the boot, a line of the application's output must match `pattern` within `within_ms`.
struct JobExpect {
    std::string pattern;
    std::int64_t within_ms = 0;
    bool operator==(const JobExpect&) const = default;
};

// The lot a job's units belong to: every run of the job carries its name.
struct JobLot {
    std::string name;
    unsigned target = 0;  // units wanted; 0 when the job gives none
    bool operator==(const JobLot&) const = default;
};

struct Job {
    std::string name;
    std::optional<JobImage> system_image;
    std::optional<JobImage> user_app;
    NetworkInfoSource network_info_source = NetworkInfoSource::NONE;
    std::optional<JobImage> network_info;  // FILE, or the resolved latest file
    std::string network_info_origin;       // where a resolved latest file was downloaded from
    std::optional<JobImage> ble_image;
    bool purge_logs = false;
    bool boot = false;
    std::optional<JobExpect> expect;  // needs boot
    unsigned baud = 115200;
    // USB locations (hubs like "1-1", or ports like "1-1.4") the station may use; empty: any.
    std::vector<std::string> locations;
    std::optional<JobLot> lot;
    bool operator==(const Job&) const = default;
};

inline constexpr unsigned MIN_BAUD = 9600;
inline constexpr unsigned MAX_BAUD = 921600;

// Parses job JSON; relative image paths are taken from `base_dir`. Throws JobError.
Job parse_job(const std::string& text, const std::filesystem::path& base_dir);
// Reads and parses a job file (relative paths from its folder). Throws JobError.
Job load_job(const std::filesystem::path& file);
// The job as JSON with every image's digest, paths as given (absolute).
std::string job_to_json(const Job& job);
// Writes the job file atomically, computing each image's digest first. Throws JobError.
void save_job(const std::filesystem::path& file, Job job);

// Checks every image of the job: a regular readable file whose digest matches the recorded one.
// Fills in digests the job left out. Throws JobError naming the file.
void verify_job_files(Job& job);

// Lower-case hex SHA-256 of a file; throws JobError when it cannot be read.
std::string file_sha256(const std::filesystem::path& file);

const char* network_info_keyword(NetworkInfoSource source);  // "latest-sdk2", ... or nullptr

}  // namespace tandrel::station
