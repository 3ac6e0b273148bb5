/*
 * Turns the JSON text of a job into a checked Job and back, and ties the image files it names to
 * their SHA-256 digests. load_job reads a file and hands its text to parse_job, which gives the
 * larger members to helpers; the first problem found ends the parse with a JobError worded for the
 * user. Parsing only works out image paths and does not open the files. That is left to
 * verify_job_files, which compares each digest or fills in a missing one. save_job takes fresh
 * digests through it before writing the text of job_to_json, which uses the same member names that
 * parse_job accepts.
 */
#include "station/job.h"

#include <QFile>
#include <QSaveFile>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "common/qt_hash.h"
#include "engine/check_pattern.h"

namespace tandrel::station {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// A job file is a few hundred bytes; anything far larger is the wrong file.
constexpr std::uintmax_t MAX_JOB_FILE = 1 << 20;
// A name is shown on every tile and kept in every record; a path is one the system can open.
constexpr std::size_t MAX_NAME_BYTES = 200;
constexpr std::size_t MAX_PATH_BYTES = 4096;

// Shared by the job name and the lot name, on loading and on saving; `what` is how the message
// refers to the member. The length counts UTF-8 bytes, not characters, so a name with accents
// reaches the limit sooner. An empty name passes here, and parse_lot refuses one itself.
void check_name(const std::string& name, const std::string& what = "\"name\"") {
    if (name.size() > MAX_NAME_BYTES)
        throw JobError(what + " is longer than " + std::to_string(MAX_NAME_BYTES) + " bytes");
    // The cast matters where char is signed: without it the bytes of a non-ASCII letter (0x80 and
    // up) would be negative, fall below 0x20 and be refused as control characters.
    if (std::any_of(name.begin(), name.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        throw JobError(what + " holds a control character (a line break, a tab, ...)");
}

// More units than a line makes in years: a larger target is a typing error.
constexpr unsigned MAX_LOT_TARGET = 10000000;

// A lot that is absent or null gives no lot. A target that is absent or null leaves JobLot's own
// default in place, and job_to_json writes a target only when it is above 0.
std::optional<JobLot> parse_lot(const ordered_json& json) {
    if (!json.contains("lot") || json["lot"].is_null()) return std::nullopt;
    const ordered_json& value = json["lot"];
    const char* shape = "\"lot\" must be {\"name\": TEXT, \"target\": N}";
    if (!value.is_object()) throw JobError(shape);
    for (const auto& item : value.items())
        if (item.key() != "name" && item.key() != "target")
            throw JobError("\"lot\": unknown member \"" + item.key() + "\"");
    if (!value.contains("name") || !value["name"].is_string() ||
        value["name"].get<std::string>().empty())
        throw JobError(shape);
    JobLot lot;
    lot.name = value["name"].get<std::string>();
    check_name(lot.name, "\"lot\": \"name\"");
    if (value.contains("target") && !value["target"].is_null()) {
        const auto& t = value["target"];
        // The type test comes first because get would throw the library's exception, not a
        // JobError, on a text. It also refuses -5 and 5.0, which the parser stores as signed and
        // floating-point numbers. The range is checked in 64 bits, before the narrowing below:
        // 4294967297 cut to 32 bits would pass as 1.
        if (!t.is_number_unsigned() || t.get<std::uint64_t>() < 1 ||
            t.get<std::uint64_t>() > MAX_LOT_TARGET)
            throw JobError("\"lot\": \"target\" must be a whole number from 1 to " +
                           std::to_string(MAX_LOT_TARGET));
        lot.target = t.get<unsigned>();
    }
    return lot;
}

// A SHA-256 digest is 32 bytes, hence 64 digits; either letter case is accepted, as parse_image
// lowers it afterwards.
bool is_hex_digest(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Accepts a bare path or an object with a path and an optional digest. The bare form leaves sha256
// empty, which verify_job_files takes as "not pinned yet" and fills in. Absent and null both mean
// that the job has no such image.
std::optional<JobImage> parse_image(const ordered_json& json, const char* key,
                                    const fs::path& base_dir) {
    // The contains test has to come first: on a const object, operator[] with a key that is not
    // there is undefined behaviour.
    if (!json.contains(key) || json[key].is_null()) return std::nullopt;
    const ordered_json& value = json[key];
    JobImage image;
    std::string path;
    if (value.is_string()) {
        path = value.get<std::string>();
    } else if (value.is_object()) {
        if (!value.contains("path") || !value["path"].is_string())
            throw JobError(std::string("\"") + key + "\" needs a \"path\" text");
        path = value["path"].get<std::string>();
        if (value.contains("sha256") && !value["sha256"].is_null()) {
            if (!value["sha256"].is_string() || !is_hex_digest(value["sha256"].get<std::string>()))
                throw JobError(std::string("\"") + key +
                               "\": \"sha256\" must be 64 hexadecimal digits");
            // Digests are compared as text in verify_job_files, and file_sha256 gives lower case,
            // so an upper-case digest would otherwise never match.
            image.sha256 = lower(value["sha256"].get<std::string>());
        }
        for (const auto& item : value.items())
            if (item.key() != "path" && item.key() != "sha256")
                throw JobError(std::string("\"") + key + "\": unknown member \"" + item.key() +
                               "\"");
    } else {
        throw JobError(std::string("\"") + key +
                       "\" must be a path or {\"path\": ..., \"sha256\": ...}");
    }
    if (path.empty()) throw JobError(std::string("\"") + key + "\" has an empty path");
    // A NUL would cut the name short where the system reads it: another file than the one shown.
    if (path.find('\0') != std::string::npos)
        throw JobError(std::string("\"") + key + "\" has a path with a NUL character");
    // Measures the text as written in the job, before base_dir is put in front of it.
    if (path.size() > MAX_PATH_BYTES)
        throw JobError(std::string("\"") + key + "\" has a path longer than " +
                       std::to_string(MAX_PATH_BYTES) + " bytes");
    fs::path p(path);
    // A relative path counts from base_dir, not from the working directory: "../fw/a.bin" with
    // base_dir "/jobs/x" becomes "/jobs/fw/a.bin". The normalising works on the text alone, so the
    // file need not exist and symbolic links are not resolved.
    image.path = (p.is_absolute() ? p : base_dir / p).lexically_normal();
    return image;
}

JobExpect parse_expect(const ordered_json& value) {
    if (!value.is_object())
        throw JobError("\"expect\" must be {\"pattern\": REGEX, \"within_s\": SECONDS}");
    for (const auto& item : value.items())
        if (item.key() != "pattern" && item.key() != "within_s")
            throw JobError("\"expect\": unknown member \"" + item.key() + "\"");
    JobExpect expect;
    if (!value.contains("pattern") || !value["pattern"].is_string())
        throw JobError("\"expect\" needs a \"pattern\" text (a regular expression)");
    expect.pattern = value["pattern"].get<std::string>();
    // Tries the pattern while the job is being read, so a bad expression is reported here with the
    // job and not when a unit is checked.
    if (auto error = engine::check_pattern_error(expect.pattern))
        throw JobError("\"expect\": " + *error);
    const std::string within_rule =
        "\"expect\": \"within_s\" must be a number of seconds above 0 and at most " +
        std::to_string(static_cast<int>(engine::MAX_CHECK_WITHIN_S));
    if (!value.contains("within_s") || !value["within_s"].is_number()) throw JobError(within_rule);
    const double seconds = value["within_s"].get<double>();
    if (!(seconds > 0 && seconds <= engine::MAX_CHECK_WITHIN_S)) throw JobError(within_rule);
    // Rounds to the nearest millisecond: 1.5 becomes 1500. A tiny value can pass the test above
    // and still round to nothing, as 0.0004 s gives 0.4 + 0.5, cut to 0, so the result is tested
    // once more.
    expect.within_ms = static_cast<std::int64_t>(seconds * 1000 + 0.5);
    if (expect.within_ms < 1) throw JobError(within_rule);
    return expect;
}

// A missing image is written as null, which parse_image reads back as missing.
ordered_json image_json(const std::optional<JobImage>& image) {
    if (!image) return nullptr;
    ordered_json json;
    json["path"] = image->path.string();
    json["sha256"] = image->sha256;
    return json;
}

}  // namespace

// Null for a source that has no keyword, such as FILE; job_to_json then writes the image itself.
// The texts must stay the same as those parse_job compares with.
const char* network_info_keyword(NetworkInfoSource source) {
    switch (source) {
        case NetworkInfoSource::LATEST_SDK2: return "latest-sdk2";
        case NetworkInfoSource::LATEST_SDK1: return "latest-sdk1";
        default: return nullptr;
    }
}

Job parse_job(const std::string& text, const fs::path& base_dir) {
    ordered_json json;
    try {
        json = ordered_json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        // Also a number too large for any type (out_of_range), which the parser reports itself.
        throw JobError(std::string("not valid JSON (") + e.what() + ")");
    }
    if (!json.is_object()) throw JobError("a job is a JSON object");
    // Members outside this list are refused, so a misspelt "purge_log" is an error and not a purge
    // silently left out. A new member has to be added here as well as parsed below.
    static const char* const KNOWN[] = {"name",     "system_image", "user_app",   "network_info",
                                        "ble_image", "purge_logs",   "boot",       "baud",
                                        "locations", "expect",       "lot"};
    for (const auto& item : json.items()) {
        const std::string& member = item.key();
        if (std::find_if(std::begin(KNOWN), std::end(KNOWN),
                         [&member](const char* k) { return member == k; }) == std::end(KNOWN))
            throw JobError("unknown member \"" + member + "\"");
    }
    Job job;
    if (!json.contains("name") || !json["name"].is_string())
        throw JobError("\"name\" (a text) is missing");
    job.name = json["name"].get<std::string>();
    check_name(job.name);
    job.system_image = parse_image(json, "system_image", base_dir);
    job.user_app = parse_image(json, "user_app", base_dir);
    job.ble_image = parse_image(json, "ble_image", base_dir);
    // Only these two exact texts are keywords; another text falls through to parse_image as a
    // path. A file that really is called latest-sdk2 can be given as "./latest-sdk2".
    if (json.contains("network_info") && json["network_info"].is_string() &&
        (json["network_info"] == "latest-sdk2" || json["network_info"] == "latest-sdk1")) {
        job.network_info_source = json["network_info"] == "latest-sdk2"
                                      ? NetworkInfoSource::LATEST_SDK2
                                      : NetworkInfoSource::LATEST_SDK1;
    } else {
        job.network_info = parse_image(json, "network_info", base_dir);
        // Set only when there is an image, so a job without network information keeps the default
        // source of Job.
        if (job.network_info) job.network_info_source = NetworkInfoSource::FILE;
    }
    // Absent and null count as false. Numbers and texts such as 1 or "true" are refused, not
    // converted.
    auto flag = [&](const char* key) {
        if (!json.contains(key) || json[key].is_null()) return false;
        if (!json[key].is_boolean()) throw JobError(std::string("\"") + key + "\" must be true or false");
        return json[key].get<bool>();
    };
    job.purge_logs = flag("purge_logs");
    job.boot = flag("boot");
    // Must stay after the boot flag is read, since the check below depends on job.boot.
    if (json.contains("expect") && !json["expect"].is_null()) {
        job.expect = parse_expect(json["expect"]);
        if (!job.boot)
            throw JobError("\"expect\" checks the application after the boot: set \"boot\" to true");
    }
    if (json.contains("baud") && !json["baud"].is_null()) {
        const auto& b = json["baud"];
        // As with the lot's target, type and range are tested in 64 bits before the value is
        // narrowed. The message spells the limits out, so it has to follow any change of MIN_BAUD
        // or MAX_BAUD.
        if (!b.is_number_unsigned() || b.get<std::uint64_t>() < MIN_BAUD ||
            b.get<std::uint64_t>() > MAX_BAUD)
            throw JobError("\"baud\" must be a whole number from 9600 to 921600");
        job.baud = b.get<unsigned>();
    }
    if (json.contains("locations") && !json["locations"].is_null()) {
        const auto& l = json["locations"];
        const char* what = "\"locations\" must be a list of USB locations such as \"1-1\" or \"1-1.4\"";
        if (!l.is_array()) throw JobError(what);
        for (const auto& item : l) {
            if (!item.is_string() || item.get<std::string>().empty()) throw JobError(what);
            const std::string location = item.get<std::string>();
            const bool usb_path = std::all_of(location.begin(), location.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.';
            });
            // Checks the characters and the leading digit, not the full form: "1-1.4" passes,
            // "usb1" and "-1" do not. The front() call relies on empty texts having been refused
            // above.
            if (!usb_path || !std::isdigit(static_cast<unsigned char>(location.front())))
                throw JobError(what);
            job.locations.push_back(location);
        }
    }
    job.lot = parse_lot(json);
    return job;
}

Job load_job(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        throw JobError("Job file " + file.string() + " is not a readable file");
    // When the size cannot be read, file_size returns the largest uintmax_t, so that case ends
    // here too.
    if (fs::file_size(file, ec) > MAX_JOB_FILE)
        throw JobError("Job file " + file.string() + " is too large to be a job");
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // A file that could not be opened leaves the stream failed without end-of-file and stops here.
    // An empty file goes on, and parse_job refuses its empty text as invalid JSON.
    if (!in && !in.eof()) throw JobError("Cannot read job file " + file.string());
    try {
        // The directory is made absolute first, so relative image paths come out absolute and a
        // later change of working directory does not affect them.
        return parse_job(text.str(), fs::absolute(file).parent_path());
    } catch (const JobError& e) {
        throw JobError("Job file " + file.string() + ": " + e.what());
    }
}

std::string job_to_json(const Job& job) {
    ordered_json json;
    json["name"] = job.name;
    json["system_image"] = image_json(job.system_image);
    json["user_app"] = image_json(job.user_app);
    // The keyword takes precedence; an image in network_info is written only when the source has
    // none.
    if (const char* keyword = network_info_keyword(job.network_info_source))
        json["network_info"] = keyword;
    else
        json["network_info"] = image_json(job.network_info);
    json["ble_image"] = image_json(job.ble_image);
    json["purge_logs"] = job.purge_logs;
    json["boot"] = job.boot;
    if (job.expect) {
        ordered_json expect;
        expect["pattern"] = job.expect->pattern;
        // Undoes the conversion in parse_expect: 1500 ms is written as 1.5.
        expect["within_s"] = static_cast<double>(job.expect->within_ms) / 1000;
        json["expect"] = expect;
    }
    json["baud"] = job.baud;
    if (!job.locations.empty()) json["locations"] = job.locations;
    if (job.lot) {
        json["lot"]["name"] = job.lot->name;
        if (job.lot->target > 0) json["lot"]["target"] = job.lot->target;
    }
    // With the replace handler, bytes that are not valid UTF-8, possible in a path, become the
    // replacement character; the default handler would throw instead.
    return json.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

std::string file_sha256(const fs::path& file) {
    QFile f(QString::fromStdString(file.string()));
    if (!f.open(QIODevice::ReadOnly))
        throw JobError("Cannot read " + file.string() + ": " + f.errorString().toStdString());
    const std::optional<QByteArray> digest = sha256(f);
    if (!digest)
        throw JobError("Cannot read " + file.string() + ": " + f.errorString().toStdString());
    return digest->toHex().toStdString();
}

// Changes the job: an image without a digest receives the current one, so a second call on the
// same job compares against it. The message about a changed file says that no unit was touched, so
// callers must run this before work on a unit begins.
void verify_job_files(Job& job) {
    auto check = [](std::optional<JobImage>& image, const char* what) {
        if (!image) return;
        std::error_code ec;
        if (!fs::is_regular_file(image->path, ec))
            throw JobError(std::string("The ") + what + " " + image->path.string() +
                           " is missing or not a file. Restore it or choose the file again and "
                           "save the job.");
        const std::string digest = file_sha256(image->path);
        if (image->sha256.empty()) {
            image->sha256 = digest;
        } else if (digest != image->sha256) {
            throw JobError(std::string("The ") + what + " " + image->path.string() +
                           " has changed since the job was saved (SHA-256 " + digest +
                           ", the job expects " + image->sha256 +
                           "). No unit was touched. Restore the file or save the job again.");
        }
    };
    check(job.system_image, "system image");
    check(job.user_app, "user application");
    check(job.network_info, "network information");
    check(job.ble_image, "BLE image");
}

// Takes the job by value: the digests cleared and recomputed here stay in this copy, and the
// caller's job keeps its own.
void save_job(const fs::path& file, Job job) {
    check_name(job.name);  // what is saved must open again
    if (job.lot) check_name(job.lot->name, "\"lot\": \"name\"");
    // Saving pins the files as they are now.
    for (auto* image : {&job.system_image, &job.user_app, &job.network_info, &job.ble_image})
        if (*image) (*image)->sha256.clear();
    // With the digests cleared, an edited image gets a new digest and no mismatch error. A missing
    // or unreadable one still throws, before the job file is opened for writing.
    verify_job_files(job);
    QSaveFile out(QString::fromStdString(file.string()));
    if (!out.open(QIODevice::WriteOnly))
        throw JobError("Cannot write " + file.string() + ": " + out.errorString().toStdString());
    const std::string text = job_to_json(job);
    // QSaveFile writes to a temporary file that replaces the target only in commit(), so a failure
    // up to then leaves the previous job file as it was.
    if (out.write(text.data(), static_cast<qint64>(text.size())) != qint64(text.size()) ||
        !out.flush() || !out.commit())
        throw JobError("Cannot write " + file.string() + ": " + out.errorString().toStdString());
}

}  // namespace tandrel::station
