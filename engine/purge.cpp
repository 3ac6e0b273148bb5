// The purge with its safety copy, kept under the unit folder (plain C++, also in the Windows
// tools).
#include <system_error>

#include "common/unit_folder.h"
#include "common/whole_file.h"
#include "engine/unit.h"
#include "tools/devlog/hex.h"

namespace tandrel::engine {

namespace {

constexpr int PURGE_ATTEMPTS = 3;

namespace fs = std::filesystem;

PurgeCopy write_purge_copy(const std::vector<std::uint8_t>& log, const fs::path& path) {
    const auto fail = [&](const std::string& reason) {
        throw StepFailed(
            {Step::PURGE, FailureKind::PURGE_COPY_FAILED, path.string() + ": " + reason, {}});
    };
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) fail(ec.message());
    try {
        write_whole_file(path, log);
    } catch (const std::runtime_error& e) {
        fail(e.what());
    }
    return {path.string(), sha256_hex(log)};
}

}  // namespace

PurgeCopy keep_purge_copy(const std::vector<std::uint8_t>& log, const std::string& module_id,
                          std::chrono::system_clock::time_point when,
                          const std::filesystem::path& units_root) {
    // Two units with one module ID may purge in the same millisecond: the run's own tag keeps
    // their copies apart.
    fs::path path =
        purge_copy_path(module_id, when, tandrel::units_root(units_root), new_run_tag());
    if (path.empty()) {
        throw StepFailed({Step::PURGE,
                          FailureKind::PURGE_COPY_FAILED,
                          "this computer names no data folder for this user",
                          {}});
    }
    return write_purge_copy(log, path.make_preferred());
}

void Unit::purge(const std::filesystem::path& copy_path) {
    PurgeOptions options;
    options.copy_path = copy_path;
    purge(options);
}

void Unit::purge(const PurgeOptions& options) {
    begin(Step::PURGE);
    _purge_copy.reset();
    // The module logs nothing while in its bootloader, so this copy is exactly what the purge
    // erases.
    std::vector<std::uint8_t> log;
    try {
        log = devlog::hex_to_bytes(_client->read_log_dump());
    } catch (const devlog::HexError& e) {
        throw StepFailed({Step::PURGE, FailureKind::LOG_UNREADABLE, e.what(), {}});
    } catch (const device::LogTooLargeError& e) {
        throw StepFailed({Step::PURGE, FailureKind::LOG_UNREADABLE, e.what(), {}});
    }
    if (!log.empty() && !options.copy_path.empty())
        _purge_copy = write_purge_copy(log, options.copy_path);
    else if (!log.empty())
        _purge_copy = keep_purge_copy(log, _module_id, std::chrono::system_clock::now(),
                                      _settings.units_root);
    if (options.before_purge) options.before_purge(log);
    if (options.until_answered) {
        if (_client->purge_log(std::nullopt)) return;
    } else {
        for (int attempt = 1; attempt <= PURGE_ATTEMPTS; ++attempt)
            if (_client->purge_log()) return;
    }
    throw StepFailed({Step::PURGE, FailureKind::PURGE_REFUSED, "it answered \"Fail\"", {}});
}

}  // namespace tandrel::engine
