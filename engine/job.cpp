/*
 * Turns a front end's request into a job held wholly in memory. Each chosen file is read under a
 * size limit, hashed and compared with its pinned digest, and then becomes one piece, or one piece
 * per segment if it is a merged container. A problem found on the way throws JobError, so the
 * caller gets either a complete job or none.
 */
#include "engine/job.h"

#include <fmt/format.h>

#include <fstream>

#include "common/sha256.h"
#include "tools/device/merged_image.h"

namespace tandrel::engine {

namespace fs = std::filesystem;

namespace {

// Reads a whole regular file, refusing what is not one (a FIFO would block, a device never end)
// and what is larger than `limit` (also when it grows while read).
std::vector<std::uint8_t> read_file(const fs::path& path, const char* what, std::uint64_t limit) {
    // With an error code a failed status query yields false and ends in the JobError below, not in
    // a filesystem exception.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        throw JobError(fmt::format("The {} {} is missing or not a file. Restore it or choose the "
                                   "file again.",
                                   what, path.string()));
    const auto too_large = [&] {
        // The shift turns bytes into MiB: a limit of 8 << 20 prints as 8.
        return JobError(fmt::format("The {} {} is larger than {} MiB, more than a unit takes: "
                                    "choose the right file. No unit was touched.",
                                    what, path.string(), limit >> 20));
    };
    const auto size = fs::file_size(path, ec);
    // A failed size query is let through, since the loop below enforces the same limit on the
    // bytes really read.
    if (!ec && size > limit) throw too_large();
    std::ifstream in(path, std::ios::binary);
    if (!in) throw JobError(fmt::format("Cannot read the {} {}.", what, path.string()));
    std::vector<std::uint8_t> bytes;
    std::vector<char> chunk(64 * 1024);
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // The last read usually comes up short and sets the fail bit, yet gcount still tells how
        // much arrived: 150000 bytes come as 65536, 65536 and 18928.
        const auto n = static_cast<std::size_t>(in.gcount());
        // Tested before the insert, so the buffer never grows past the limit.
        if (bytes.size() + n > limit) throw too_large();
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // Only bad() means a read error here; fail() is also set by an ordinary end of file.
    if (in.bad()) throw JobError(fmt::format("Cannot read the {} {}.", what, path.string()));
    if (bytes.empty())
        throw JobError(fmt::format("The {} {} is empty: choose the right file. No unit was "
                                   "touched.",
                                   what, path.string()));
    return bytes;
}

// The digest is of this piece's own bytes and has to be taken before they are moved away. Copies
// of a piece share one read-only buffer.
ImagePiece piece(ImageRole role, std::string name, const ImageChoice& choice,
                 std::vector<std::uint8_t> bytes) {
    ImagePiece p;
    p.role = role;
    p.name = std::move(name);
    p.file = choice.path;
    p.sha256 = sha256_hex(bytes);
    p.bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    p.source = choice.source;
    return p;
}

// Reads one chosen file and appends its pieces: the file itself, or a merged container's
// segments when `may_be_merged`.
void add_module_image(std::vector<ImagePiece>& out, const ImageChoice& choice, ImageRole slot,
                      bool may_be_merged) {
    const char* what = role_name(slot);
    std::vector<std::uint8_t> bytes = read_file(choice.path, what, MAX_MODULE_IMAGE_BYTES);
    const std::string digest = sha256_hex(bytes);
    // The pinned digest covers the whole file, so it is compared before any splitting. The
    // comparison is exact text, hence the lower-case hex.
    if (!choice.sha256.empty() && digest != choice.sha256)
        throw JobError(fmt::format("The {} {} has changed since the job was saved (SHA-256 {}, "
                                   "the job expects {}). No unit was touched. Restore the file or "
                                   "save the job again.",
                                   what, choice.path.string(), digest, choice.sha256));
    if (may_be_merged) {
        if (auto segments = device::split_merged_image(bytes)) {
            for (const auto& segment : *segments) {
                // A segment's own type decides its role, whichever slot the container was chosen
                // for.
                const ImageRole role = *role_of_file_type(segment.file_type);
                if (segment.bytes.empty())
                    throw JobError(fmt::format("The {} segment of {} is empty: choose the right "
                                               "file. No unit was touched.",
                                               role_name(role), choice.path.string()));
                out.push_back(piece(role, choice.path.string() + "(" + role_name(role) + ")", choice,
                                    {segment.bytes.begin(), segment.bytes.end()}));
            }
            return;
        }
    }
    // Reached by a file that may not be split or did not split as a container; it takes the slot's
    // role.
    out.push_back(piece(slot, choice.path.string(), choice, std::move(bytes)));
}

}  // namespace

std::string ImagePiece::command() const { return std::string(image_command(role)); }

// The tandrel:: qualifier picks the common function; without it this one would call itself.
std::string sha256_hex(const std::vector<std::uint8_t>& bytes) { return tandrel::sha256_hex(bytes); }

Job prepare_job(const JobRequest& request) {
    Job job;
    job.name = request.name;
    job.lot = request.lot;
    job.purge_logs = request.purge_logs;
    job.purge_copy = request.purge_copy;
    job.boot = request.boot;
    // Without a boot there is no output to check, so a requested check is dropped.
    if (request.boot) job.expect = request.expect;
    job.baud = request.baud;
    // The order of these three calls is the programming order, and a container's segments take the
    // place of its slot.
    if (request.system_image)
        add_module_image(job.module_images, *request.system_image, ImageRole::SYSTEM_IMAGE, true);
    if (request.user_app)
        add_module_image(job.module_images, *request.user_app, ImageRole::USER_APP, true);
    if (request.network_info)
        add_module_image(job.module_images, *request.network_info, ImageRole::NETWORK_INFO, false);
    if (request.ble_image) {
        const ImageChoice& choice = *request.ble_image;
        std::vector<std::uint8_t> bytes =
            read_file(choice.path, role_name(ImageRole::BLE), MAX_BLE_IMAGE_BYTES);
        ImagePiece p = piece(ImageRole::BLE, choice.path.string(), choice, std::move(bytes));
        // A BLE image is never split, so the piece's digest is also the file's.
        if (!choice.sha256.empty() && p.sha256 != choice.sha256)
            throw JobError(fmt::format("The BLE image {} has changed since the job was saved "
                                       "(SHA-256 {}, the job expects {}). No unit was touched. "
                                       "Restore the file or save the job again.",
                                       choice.path.string(), p.sha256, choice.sha256));
        job.ble_image = std::move(p);
    }
    return job;
}

}  // namespace tandrel::engine
