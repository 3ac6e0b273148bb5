/*
 * Turns one Event into its two printed forms: event_json builds an object for programs and
 * event_text a sentence for people. Both pick fields by the event's kind and keep no state, so
 * calls can come in any order. The fixed words in the JSON come from the two name functions, so a
 * new enum value needs a case there as well as in event_text. Fields such as retries and the purge
 * copy appear in neither form.
 */
#include "station/events.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <ctime>

namespace tandrel::station {

const char* result_name(Result result) {
    switch (result) {
        case Result::PASS: return "pass";
        case Result::FAIL: return "fail";
        case Result::CANCELLED: return "cancelled";
    }
    return "fail";
}

const char* event_name(EventKind kind) {
    switch (kind) {
        case EventKind::UNIT: return "unit";
        case EventKind::STEP: return "step";
        case EventKind::PROGRESS: return "progress";
        case EventKind::RESULT: return "result";
        case EventKind::SUMMARY: return "summary";
    }
    return "unit";
}

std::string iso_utc(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // The count since the epoch is split in two: 1500 ms gives 1 whole second for the calendar
    // fields and 500 for the fraction, printed as 1970-01-01T00:00:01.500Z.
    const auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &seconds);
#else
    gmtime_r(&seconds, &tm);
#endif
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

std::string event_json(const Event& e) {
    nlohmann::ordered_json json;
    json["time"] = iso_utc(e.time);
    json["event"] = event_name(e.kind);
    if (e.kind == EventKind::SUMMARY) {
        json["passed"] = e.passed;
        json["failed"] = e.failed;
        json["cancelled"] = e.cancelled;
    } else {
        if (!e.slot.empty()) json["slot"] = e.slot;
        if (!e.port.empty()) json["port"] = e.port;
        if (!e.module_id.empty()) json["module_id"] = e.module_id;
        // STEP and PROGRESS have the step key even when the text is empty; a RESULT gets one only
        // when a step is set.
        if (e.kind == EventKind::STEP || e.kind == EventKind::PROGRESS ||
            (e.kind == EventKind::RESULT && !e.step.empty()))
            json["step"] = e.step;
        if (e.kind == EventKind::PROGRESS) {
            json["done"] = e.done;
            json["total"] = e.total;
        }
        if (e.kind == EventKind::RESULT) {
            json["result"] = result_name(e.result);
            if (!e.error.empty()) json["error"] = e.error;
            // Rounded to whole milliseconds: 2.0006 s becomes 2001 and is written as 2.001.
            json["duration_s"] = std::round(e.duration_s * 1000) / 1000;
        }
    }
    // Bytes that are not valid UTF-8, say in an error text, are replaced; the default handler
    // would throw instead.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string event_text(const Event& e) {
    const std::string who =
        e.module_id.empty() ? fmt::format("[{}]", e.slot) : fmt::format("[{} {}]", e.slot, e.module_id);
    switch (e.kind) {
        case EventKind::UNIT: return fmt::format("{} unit plugged in on {}", who, e.port);
        case EventKind::STEP: return fmt::format("{} {}", who, e.step);
        case EventKind::PROGRESS: return {};
        case EventKind::RESULT:
            if (e.result == Result::PASS)
                return fmt::format("{} PASS in {:.1f} s", who, e.duration_s);
            // An empty step drops the middle phrase: "CANCELLED after 3.0 s" instead of "CANCELLED
            // during boot after 3.0 s".
            if (e.result == Result::CANCELLED)
                return fmt::format("{} CANCELLED{} after {:.1f} s", who,
                                   e.step.empty() ? "" : " during " + e.step, e.duration_s);
            return fmt::format("{} FAIL at {}: {} ({:.1f} s)", who, e.step, e.error, e.duration_s);
        case EventKind::SUMMARY:
            return fmt::format("Summary: {} passed, {} failed, {} cancelled", e.passed, e.failed,
                               e.cancelled);
    }
    return {};
}

}  // namespace tandrel::station
