#pragma once
// The station's one event stream: what the tiles, the command's output and the records are all
// made from, so the three always agree.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tandrel::station {

enum class EventKind { UNIT, STEP, PROGRESS, RESULT, SUMMARY };
enum class Result { PASS, FAIL, CANCELLED };

// Step names, in the order a unit goes through them.
inline constexpr const char* STEP_CAPTURE = "capture";
inline constexpr const char* STEP_ID = "id";
inline constexpr const char* STEP_SYSTEM_IMAGE = "system image";
inline constexpr const char* STEP_USER_APP = "user application";
inline constexpr const char* STEP_NETWORK_INFO = "network information";
inline constexpr const char* STEP_BLE_IMAGE = "BLE image";
inline constexpr const char* STEP_PURGE = "purge";
inline constexpr const char* STEP_BOOT = "boot";

struct Event {
    EventKind kind = EventKind::UNIT;
    std::chrono::system_clock::time_point time = std::chrono::system_clock::now();
    std::string slot;
    std::string port;
    std::string module_id;
    std::string step;
    std::uint64_t done = 0, total = 0;  // PROGRESS
    Result result = Result::PASS;       // RESULT
    std::string error;                  // RESULT fail: the reason, naming the step
    double duration_s = 0;              // RESULT
    // RESULT: what a record needs besides the above.
    std::string registration_code;
    std::chrono::system_clock::time_point started;
    std::vector<std::string> steps_done;
    int retries = 0;
    // The log's safety copy taken before the purge; empty when there was none (no purge, or an
    // empty log).
    std::string purge_copy_path;
    std::string purge_copy_sha256;
    // SUMMARY
    int passed = 0, failed = 0, cancelled = 0;
};

const char* result_name(Result result);  // "pass", "fail", "cancelled"
const char* event_name(EventKind kind);  // "unit", "step", ...

// ISO-8601 UTC with milliseconds, e.g. 2026-12-15T23:59:01.123Z.
std::string iso_utc(std::chrono::system_clock::time_point time);

// One JSON object, no line end; only the keys that apply to the event's kind.
std::string event_json(const Event& event);
// One human-readable line, no line end; empty for events a person need not see (progress).
std::string event_text(const Event& event);

}  // namespace tandrel::station
