/*
 * Turns the engine's enums, failures and events into words, in two forms: event_json gives one
 * JSON object per event for programs, event_text one line for people. Both draw on the same name
 * functions and on describe_failure, so a failure reads alike in each. An empty string from either
 * means the event has nothing to show and no line should be written. download_failed_result goes
 * the other way and builds a finished event for a run that ended at the download.
 */
#include "engine/events.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <ctime>

namespace tandrel::engine {

namespace {

// A library text may end in a line end or span lines; a failure is worded on one line.
std::string one_line(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\r') continue;
        if (c == '\n') {
            // A line end becomes a sentence break, without doubling a full stop or stacking blanks
            // for empty lines: "no reply\r\ntry again.\n" ends up as "no reply. try again" once
            // the tail is trimmed.
            if (!out.empty() && out.back() != ' ') out += out.back() == '.' ? " " : ". ";
            continue;
        }
        out += c;
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
    return out;
}

// Non-negative seconds rounded to the millisecond, halves up as std::round does. std::round would
// be the one call that makes the updater load the maths library (~0.1 ms of every start).
double to_the_millisecond(double seconds) {
    const double ms = seconds * 1000;
    // Written as a negated range so that NaN also fails it and comes back unchanged. The upper
    // bound keeps the cast to long long defined and leaves the half millisecond exact enough to
    // compare.
    if (!(ms >= 0 && ms < 1e15)) return seconds;
    double whole = static_cast<double>(static_cast<long long>(ms));
    // 0.0625 s is 62.5 ms: whole is 62, the remainder 0.5 lifts it to 63, and the result is 0.063.
    if (ms - whole >= 0.5) whole += 1;
    return whole / 1000;
}

// The detail is flattened before the test, so one made only of line ends or full stops adds no
// empty brackets.
std::string with_detail(std::string text, const std::string& detail) {
    const std::string d = one_line(detail);
    if (!d.empty()) text += " (" + d + ")";
    return text;
}

const char* role_or(const std::optional<ImageRole>& role, const char* fallback) {
    return role ? role_name(*role) : fallback;
}

}  // namespace

// These names go into the JSON "step" field and the text lines, so changing one changes what
// readers of either see. The switch has no default, which lets a compiler warn about a step that
// was added without a name; the return below it serves values outside the enum.
const char* step_name(Step step) {
    switch (step) {
        case Step::WAITING: return "waiting";
        case Step::OPEN: return "open";
        case Step::CAPTURE: return "capture";
        case Step::ID: return "id";
        case Step::LOG: return "log";
        case Step::NETWORK_INFO_DOWNLOAD:
            return "network information download";
        case Step::SYSTEM_IMAGE: return "system image";
        case Step::USER_APP: return "user application";
        case Step::NETWORK_INFO: return "network information";
        case Step::SYSTEM_IMAGE_2: return "system image part 2";
        case Step::BLE_IMAGE: return "BLE image";
        case Step::PURGE: return "purge";
        case Step::BOOT: return "boot";
        case Step::CHECK: return "check";
    }
    return "waiting";
}

// Ties each image role to the step that sends it. A new role needs a case here, or it is reported
// as the system image step.
Step image_step(ImageRole role) {
    switch (role) {
        case ImageRole::SYSTEM_IMAGE: return Step::SYSTEM_IMAGE;
        case ImageRole::USER_APP: return Step::USER_APP;
        case ImageRole::NETWORK_INFO: return Step::NETWORK_INFO;
        case ImageRole::SYSTEM_IMAGE_2: return Step::SYSTEM_IMAGE_2;
        case ImageRole::BLE: return Step::BLE_IMAGE;
    }
    return Step::SYSTEM_IMAGE;
}

// The short code event_json writes as "failure" beside the full sentence in "error", so a program
// can tell failures apart without parsing the wording.
const char* failure_kind_name(FailureKind kind) {
    switch (kind) {
        case FailureKind::CANCELLED: return "cancelled";
        case FailureKind::UNPLUGGED: return "unplugged";
        case FailureKind::SWAPPED: return "swapped";
        case FailureKind::OPEN_FAILED: return "open-failed";
        case FailureKind::NO_BOOTLOADER: return "no-bootloader";
        case FailureKind::ID_UNREADABLE: return "id-unreadable";
        case FailureKind::IMAGE_REFUSED: return "image-refused";
        case FailureKind::TRANSFER_FAILED: return "transfer-failed";
        case FailureKind::NO_BLE_ADAPTER: return "no-ble-adapter";
        case FailureKind::BLE_LINK: return "ble-link";
        case FailureKind::BLE_REFUSED: return "ble-refused";
        case FailureKind::LOG_UNREADABLE: return "log-unreadable";
        case FailureKind::PURGE_COPY_FAILED: return "purge-copy-failed";
        case FailureKind::PURGE_REFUSED: return "purge-refused";
        case FailureKind::PORT_ERROR: return "port-error";
        case FailureKind::DOWNLOAD_FAILED:
            return "download-failed";
        case FailureKind::NO_REPLY: return "no-reply";
        case FailureKind::CHECK_FAILED: return "check-failed";
        case FailureKind::INTERNAL: return "internal";
    }
    return "internal";
}

// The kind decides what becomes of the detail: for OPEN_FAILED and INTERNAL it replaces the
// general sentence, for CHECK_FAILED it is split into lines, several kinds add it in brackets, and
// the rest ignore it.
std::string describe_failure(const Failure& f) {
    switch (f.kind) {
        case FailureKind::CANCELLED: return "cancelled";
        case FailureKind::UNPLUGGED: return "unplugged";
        case FailureKind::SWAPPED: return "another unit was plugged into the slot";
        case FailureKind::OPEN_FAILED:
            return f.detail.empty() ? std::string("the port could not be opened") : one_line(f.detail);
        case FailureKind::NO_BOOTLOADER: return "no Zentrik bootloader";
        case FailureKind::ID_UNREADABLE:
            return with_detail("the module did not give its ID and registration code", f.detail);
        case FailureKind::IMAGE_REFUSED:
            // A failure without a role still makes a sentence: it speaks of "the image" and shows
            // "?" as the command.
            return fmt::format(
                "the module refused the {} (command \"{}\"): check that the right system image "
                "is on the module",
                role_or(f.role, "image"), f.role ? image_command(*f.role) : std::string_view("?"));
        case FailureKind::TRANSFER_FAILED:
            return fmt::format("the {} did not go through in three attempts", role_or(f.role, "image"));
        case FailureKind::NO_BLE_ADAPTER: return "the unit's BLE adapter is not plugged in";
        case FailureKind::BLE_LINK:
            return with_detail("the link to the BLE adapter failed", f.detail);
        case FailureKind::BLE_REFUSED:
            return with_detail("the BLE adapter refused its firmware", f.detail);
        case FailureKind::LOG_UNREADABLE: return with_detail("the log could not be read", f.detail);
        case FailureKind::PURGE_COPY_FAILED:
            return with_detail("the log was not purged: a copy of it could not be kept", f.detail);
        case FailureKind::PURGE_REFUSED:
            return with_detail("the module did not purge its log", f.detail);
        case FailureKind::PORT_ERROR: return with_detail("the port failed", f.detail);
        case FailureKind::DOWNLOAD_FAILED:
            return with_detail("the network information could not be downloaded", f.detail);
        case FailureKind::NO_REPLY: return with_detail("the module did not answer", f.detail);
        case FailureKind::CHECK_FAILED: {
            // An empty detail stands for a module that stayed silent, which is worded differently
            // from output that did not match.
            if (f.detail.empty()) return "the module printed nothing after the boot";
            // The detail is the last lines, one per line: quoted and joined, so they stay apart.
            std::string lines;
            // A view into f.detail that shrinks from the front; "boot\nready" yields "boot",
            // "ready", each in its own quotes.
            std::string_view rest = f.detail;
            while (!rest.empty()) {
                const std::size_t end = rest.find('\n');
                const std::string_view line = rest.substr(0, end);
                if (!lines.empty()) lines += ", ";
                lines += "\"" + std::string(line) + "\"";
                // Without a further line end the view becomes empty and the loop stops. A final
                // line end adds no entry, while a blank line in the middle shows as "".
                rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            }
            return "no line the module printed after the boot matched the check (last lines: " +
                   lines + ")";
        }
        case FailureKind::INTERNAL:
            return f.detail.empty() ? std::string("failed") : one_line(f.detail);
    }
    return "failed";
}

const char* result_name(Result result) {
    switch (result) {
        case Result::PASS: return "pass";
        case Result::FAIL: return "fail";
        case Result::CANCELLED: return "cancelled";
        case Result::SKIPPED: return "skipped";
    }
    // A value outside the enum reads as a failure, so it cannot pass for a good unit.
    return "fail";
}

const char* event_name(EventKind kind) {
    switch (kind) {
        case EventKind::UNIT: return "unit";
        case EventKind::STEP: return "step";
        case EventKind::PROGRESS: return "progress";
        case EventKind::RESULT: return "result";
        case EventKind::RECORD: return "record";
        case EventKind::SUMMARY: return "summary";
    }
    return "unit";
}

double Event::duration_s() const {
    // A start left at the epoch means it was never set, and would otherwise count as decades. The
    // system clock may also be set back during a run; that gives 0 rather than a negative time.
    if (ended <= started || started.time_since_epoch().count() == 0) return 0;
    return std::chrono::duration<double>(ended - started).count();
}

std::string Event::error() const { return failure ? describe_failure(*failure) : std::string(); }

std::string iso_utc(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // Seconds and milliseconds come from one count, so they cannot disagree: 1714572202517 splits
    // into 1714572202 and 517, printed as 2024-05-01T14:03:22.517Z.
    const auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
#ifdef _WIN32
    // The two platforms take the arguments in opposite order. Both fill the caller's tm, unlike
    // gmtime, whose static buffer threads would share.
    gmtime_s(&tm, &seconds);
#else
    gmtime_r(&seconds, &tm);
#endif
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

std::string event_json(const Event& e) {
    // A run that was recorded as it should be produces no line; only a failed recording is
    // reported.
    if (e.kind == EventKind::RECORD && e.recorded) return {};
    // The ordered variant keeps the fields in the order they are added, so time and event come
    // first in every line.
    nlohmann::ordered_json json;
    json["time"] = iso_utc(e.time);
    json["event"] = event_name(e.kind);
    // A summary covers the whole session, so it carries counts and none of the unit fields.
    if (e.kind == EventKind::SUMMARY) {
        json["passed"] = e.summary.passed;
        json["failed"] = e.summary.failed;
        json["cancelled"] = e.summary.cancelled;
        json["skipped"] = e.summary.skipped;
        json["unrecorded"] = e.summary.unrecorded;
    } else {
        if (!e.slot.empty()) json["slot"] = e.slot;
        if (!e.port.empty()) json["port"] = e.port;
        if (!e.module_id.empty()) json["module_id"] = e.module_id;
        // For a result the step tells where the run ended, which says nothing after a pass and is
        // left out there.
        const bool ended_in_step = e.kind == EventKind::RESULT && e.result != Result::PASS;
        if (e.kind == EventKind::STEP || e.kind == EventKind::PROGRESS || ended_in_step)
            json["step"] = step_name(e.step);
        // The image name is written only together with a role, so a name set on an event without
        // one does not appear.
        if ((e.kind == EventKind::STEP || e.kind == EventKind::PROGRESS) && e.role) {
            json["role"] = role_name(*e.role);
            if (!e.image_name.empty()) json["image"] = e.image_name;
        }
        if (e.kind == EventKind::PROGRESS) {
            json["done"] = e.done;
            json["total"] = e.total;
        }
        if (e.kind == EventKind::RESULT) {
            json["result"] = result_name(e.result);
            if (e.failure) {
                json["error"] = describe_failure(*e.failure);
                json["failure"] = failure_kind_name(e.failure->kind);
            }
            if (e.check) {
                // The matched line is written even when empty; the version only when the check
                // found one.
                json["check_line"] = e.check->line;
                if (!e.check->version.empty()) json["version"] = e.check->version;
            }
            json["retries"] = e.retries;
            json["duration_s"] = to_the_millisecond(e.duration_s());
        }
        if (e.kind == EventKind::RECORD) {
            // Always false, since a successful record returned at the top.
            json["recorded"] = false;
            json["error"] = e.record_error;
        }
    }
    // An indent of -1 keeps the object on one line. Module output and system messages may hold
    // invalid UTF-8, on which dump throws by default; replace puts U+FFFD there instead.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string event_text(const Event& e) {
    // The prefix names the slot, or the port when there is no slot, then the module ID once it is
    // known: "[3]" becomes "[3 ABC]".
    const std::string who = e.module_id.empty() ? fmt::format("[{}]", e.slot.empty() ? e.port : e.slot)
                                                : fmt::format("[{} {}]", e.slot.empty() ? e.port : e.slot,
                                                              e.module_id);
    switch (e.kind) {
        case EventKind::UNIT: return fmt::format("{} unit plugged in on {}", who, e.port);
        case EventKind::STEP:
            if (e.role && !e.image_name.empty())
                return fmt::format("{} {}: {}", who, step_name(e.step), e.image_name);
            return fmt::format("{} {}", who, step_name(e.step));
        // Progress is left to the JSON form; as text it would flood the output.
        case EventKind::PROGRESS: return {};
        case EventKind::RESULT: {
            // The ending completes "retr": 1 gives ", 1 retry", 2 gives ", 2 retries", and 0 adds
            // nothing.
            const std::string retries =
                e.retries ? fmt::format(", {} retr{}", e.retries, e.retries == 1 ? "y" : "ies") : "";
            switch (e.result) {
                case Result::PASS:
                    if (e.check && !e.check->version.empty())
                        return fmt::format("{} PASS in {:.1f} s{}, version {}", who, e.duration_s(),
                                           retries, e.check->version);
                    return fmt::format("{} PASS in {:.1f} s{}", who, e.duration_s(), retries);
                case Result::CANCELLED:
                    // A run cancelled while still waiting had begun no step, so none is named.
                    return fmt::format("{} CANCELLED{} after {:.1f} s", who,
                                       e.step == Step::WAITING ? "" : std::string(" during ") + step_name(e.step),
                                       e.duration_s());
                // The failure's sentence comes first, as in "[3] no Zentrik bootloader: not
                // programmed".
                case Result::SKIPPED: return fmt::format("{} {}: not programmed", who, e.error());
                case Result::FAIL:
                    return fmt::format("{} FAIL at {}: {} ({:.1f} s{})", who, step_name(e.step),
                                       e.error(), e.duration_s(), retries);
            }
            return {};
        }
        case EventKind::RECORD:
            if (e.recorded) return {};
            return fmt::format("{} NOT RECORDED: {}", who, e.record_error);
        case EventKind::SUMMARY: {
            // The three main counts appear even at zero; skipped ports and unrecorded runs are
            // mentioned only when there are some.
            std::string text = fmt::format("Summary: {} passed, {} failed, {} cancelled",
                                           e.summary.passed, e.summary.failed, e.summary.cancelled);
            if (e.summary.skipped)
                text += fmt::format(", {} port{} without a Zentrik bootloader", e.summary.skipped,
                                    e.summary.skipped == 1 ? "" : "s");
            if (e.summary.unrecorded)
                text += fmt::format(", {} run{} not recorded (kept in the outbox)",
                                    e.summary.unrecorded, e.summary.unrecorded == 1 ? "" : "s");
            return text;
        }
    }
    return {};
}

Event download_failed_result(std::string module_id, std::string registration_code,
                             std::chrono::system_clock::time_point started, std::string detail) {
    Event e;
    e.kind = EventKind::RESULT;
    e.module_id = std::move(module_id);
    e.registration_code = std::move(registration_code);
    e.started = started;
    // The end is the event's own time stamp, so duration_s runs from the given start to the moment
    // the event carries.
    e.ended = e.time;
    e.result = Result::FAIL;
    // The step is set on the event as well as in the failure, because event_json and event_text
    // read it from the event.
    e.step = Step::NETWORK_INFO_DOWNLOAD;
    e.failure = Failure{Step::NETWORK_INFO_DOWNLOAD, FailureKind::DOWNLOAD_FAILED,
                        std::move(detail), std::nullopt};
    return e;
}

}  // namespace tandrel::engine
