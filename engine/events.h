#pragma once
// The engine's one event stream: what the window's signals, the station's tiles, the --json
// lines, the command-line tools' output and the run records are all made from, so they agree.
//
// A unit's run emits, in order: STEP (each step as it starts), PROGRESS (bytes of the current
// image), exactly one RESULT. A host adds UNIT (a unit was found), RECORD (the run's record was
// or was not written) and SUMMARY (the host stopped). Failures travel typed and are worded for
// people by describe_failure() alone.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/image_role.h"

namespace tandrel::engine {

// The steps of a unit, in the order a unit goes through them.
enum class Step {
    WAITING,  // found, waiting for a free slot
    OPEN,
    CAPTURE,
    ID,  // module ID and registration code
    LOG,
    NETWORK_INFO_DOWNLOAD,  // the window fetches the latest network information before its images
    SYSTEM_IMAGE,
    USER_APP,
    NETWORK_INFO,
    SYSTEM_IMAGE_2,
    BLE_IMAGE,
    PURGE,
    BOOT,
    CHECK,  // the booted application's output is looked at for the job's expected line
};

// "waiting", "open", "capture", "id", "log", "network information download", "system image", "user
// application", "network information", "system image part 2", "BLE image", "purge", "boot",
// "check".
const char* step_name(Step step);
// The step that programs an image of this role.
Step image_step(ImageRole role);

// Why a step failed, as a kind a program can act on; the detail keeps the library's own text.
enum class FailureKind {
    CANCELLED,          // Stop, Ctrl-C, a signal, the window closing: the one cancellation
    UNPLUGGED,          // the unit's port went away
    SWAPPED,            // another unit showed up in the slot
    OPEN_FAILED,        // the port could not be opened (detail: the system's reason)
    NO_BOOTLOADER,      // the port never answered as a Zentrik bootloader
    ID_UNREADABLE,      // no module ID or registration code in the replies
    IMAGE_REFUSED,      // the bootloader answered the image command with "Fail"
    TRANSFER_FAILED,    // the image transfer did not go through in its attempts
    NO_BLE_ADAPTER,     // a Corvane whose adapter port is missing
    BLE_LINK,           // the link to the adapter failed (time-out, NAK, resynchronisation)
    BLE_REFUSED,        // the adapter refused the image or reported a failed update
    LOG_UNREADABLE,     // the log dump could not be read
    PURGE_COPY_FAILED,  // the log's safety copy could not be kept, so nothing was purged
    PURGE_REFUSED,      // the module did not purge its log
    PORT_ERROR,         // the port failed while the unit was still there
    DOWNLOAD_FAILED,    // the network information could not be fetched from its server
    NO_REPLY,           // a command got no usable reply
    CHECK_FAILED,       // no line of the booted application matched (detail: its last lines)
    INTERNAL,           // anything else
};

// "cancelled", "unplugged", ..., the kind's name in --json lines and records.
const char* failure_kind_name(FailureKind kind);

struct Failure {
    Step step = Step::WAITING;
    FailureKind kind = FailureKind::INTERNAL;
    std::string detail;  // the library's text, or what the engine saw; may be empty
    std::optional<ImageRole> role;  // for an image step
    bool operator==(const Failure&) const = default;
};

// The one wording of a failure for people: the Station tile, the --json "error", the
// command-line tools, the records and the Update tab's box and banner all show this text. One
// line, no step prefix (hosts show the step beside it).
std::string describe_failure(const Failure& failure);

enum class EventKind { UNIT, STEP, PROGRESS, RESULT, RECORD, SUMMARY };
// SKIPPED: the port was no Zentrik unit (no bootloader answered); it is not a failed unit.
enum class Result { PASS, FAIL, CANCELLED, SKIPPED };

const char* result_name(Result result);  // "pass", "fail", "cancelled", "skipped"
const char* event_name(EventKind kind);  // "unit", "step", ...

// An image that went into the unit whole: what the record lists.
struct SentImage {
    ImageRole role = ImageRole::SYSTEM_IMAGE;
    std::string name;  // the file, or "<merged file>(<role>)" for a segment
    std::string command;  // the bootloader command it went in with; empty for BLE
    std::uint64_t size = 0;
    std::string sha256;  // of the bytes sent
    std::string source;  // "file", or where a downloaded file came from
    bool operator==(const SentImage&) const = default;
};

// The log kept on this computer before a purge erased it on the unit.
struct PurgeCopy {
    std::string path;
    std::string sha256;
    bool operator==(const PurgeCopy&) const = default;
};

// The line of the application's output that passed the job's check.
struct CheckMatch {
    std::string line;
    std::string version;  // the pattern's "version" group; empty when it has none
    bool operator==(const CheckMatch&) const = default;
};

struct Summary {
    int passed = 0, failed = 0, cancelled = 0;
    int skipped = 0;     // ports that were no Zentrik unit
    int unrecorded = 0;  // runs whose record went to the outbox instead of the history
};

struct Event {
    EventKind kind = EventKind::UNIT;
    std::chrono::system_clock::time_point time = std::chrono::system_clock::now();
    // The unit.
    std::string slot;  // USB location without the interface ("1-1.4"); empty on a single bench
    std::string port;
    std::string device;  // the kind's name: "kit", "Corvane module", "BLE adapter"
    std::string module_id;
    std::string registration_code;
    // STEP, PROGRESS, and RESULT (the step it ended in, when not a pass).
    Step step = Step::WAITING;
    std::optional<ImageRole> role;  // image steps
    std::string image_name;         // image steps: the file or merged segment being sent
    // PROGRESS: bytes of the current image acknowledged, of `total`.
    std::uint64_t done = 0, total = 0;
    // RESULT
    Result result = Result::PASS;
    std::optional<Failure> failure;  // FAIL, CANCELLED and SKIPPED say why
    int retries = 0;                 // image commands and blocks sent again, link resends
    std::chrono::system_clock::time_point started, ended;
    std::vector<SentImage> images;  // in the order they went in
    std::optional<PurgeCopy> purge_copy;
    std::optional<CheckMatch> check;  // the job had a check and it passed
    // RECORD: the run's record (run_uuid) is in the history, or went to the outbox.
    std::string run_uuid;
    bool recorded = true;
    std::string record_error;
    // SUMMARY
    Summary summary;

    double duration_s() const;
    // describe_failure(*failure), or empty.
    std::string error() const;
};

// The RESULT of a window's run that failed fetching the latest network information, before any
// image: nothing went to the unit. `detail`: the download's own error text.
Event download_failed_result(std::string module_id, std::string registration_code,
                             std::chrono::system_clock::time_point started, std::string detail);

// ISO-8601 UTC with milliseconds, e.g. 2026-12-15T23:59:01.123Z.
std::string iso_utc(std::chrono::system_clock::time_point time);

// One JSON object, no line end; only the keys that apply to the event's kind. Empty for a RECORD
// that went well (nothing to tell).
std::string event_json(const Event& event);
// One human-readable line, no line end; empty for events a person need not see (progress, a
// record that went well).
std::string event_text(const Event& event);

}  // namespace tandrel::engine
