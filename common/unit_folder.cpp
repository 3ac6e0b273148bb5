/*
 * Builds the paths of a unit's files from a root, a cleaned module ID and a time stamp. These
 * functions only compute paths: they create no folder, so the caller must do that before writing.
 */
#include "common/unit_folder.h"

#include <fmt/format.h>

#include <random>

namespace tandrel {

namespace fs = std::filesystem;

fs::path units_root(const fs::path& data_root) {
    return (data_root.empty() ? data_folder() : data_root) / "units";
}

std::string unit_folder_name(std::string_view module_id) {
    std::string name;
    for (char c : module_id) {
        // Plain ranges keep the test independent of the locale. Dots and slashes go too: "../A 1"
        // becomes "A1".
        const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (safe) name += c;
    }
    return name.empty() ? std::string("unknown-unit") : name;
}

fs::path unit_folder(std::string_view module_id, const fs::path& root) {
    return root / unit_folder_name(module_id);
}

fs::path purge_copy_path(std::string_view module_id, std::chrono::system_clock::time_point when,
                         const fs::path& root, std::string_view run_tag) {
    using namespace std::chrono;
    // floor rounds towards the past, so the time of day is never negative, even before 1970.
    // 14:03:22.517 on 1 May 2024 gives "20240501-140322-517".
    const auto ms = floor<milliseconds>(when);
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss time{ms - day};
    std::string name =
        fmt::format("log-before-purge-{:04}{:02}{:02}-{:02}{:02}{:02}-{:03}",
                    static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                    static_cast<unsigned>(date.day()), time.hours().count(), time.minutes().count(),
                    time.seconds().count(), time.subseconds().count());
    if (!run_tag.empty()) name += fmt::format("-{}", run_tag);
    return unit_folder(module_id, root) / (name + ".bin");
}

std::string new_run_tag() {
    // Each thread seeds its own generator once, so calls need no lock.
    static thread_local std::mt19937 random{std::random_device{}()};
    return fmt::format("{:08x}", static_cast<std::uint32_t>(random()));
}

}  // namespace tandrel
