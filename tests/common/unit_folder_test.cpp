// The unit folder rule every front end uses (plain C++, also in the Windows tools), and that its
// data folder is the one Qt gives the window.
#include "common/unit_folder.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include "common/settings_identity.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;

// Characters outside ASCII letters, digits, "_" and "-" are dropped, not replaced, and case is
// kept: "a/b\\c d" gives "abcd", and both UTF-8 bytes of the umlaut vanish, leaving "Gert". An id
// with nothing left, such as "..", falls back to "unknown-unit", so the name is not empty and
// cannot climb out of the parent folder.
TEST(UnitFolder, OneRuleForEveryModuleId) {
    const struct {
        std::string module_id;
        std::string folder;
    } cases[] = {
        {"0a1b2c3d4e", "0a1b2c3d4e"},
        {" 0A1B2C\r\n", "0A1B2C"},
        {"../../etc", "etc"},
        {"a/b\\c d", "abcd"},
        {"id_1-2", "id_1-2"},
        {"Ger\xc3\xa4t", "Gert"},
        {"", "unknown-unit"},
        {"..", "unknown-unit"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unit_folder_name(c.module_id), c.folder) << c.module_id;
        EXPECT_EQ(unit_folder(c.module_id, "/data/units"), fs::path("/data/units") / c.folder);
    }
}

TEST(UnitFolder, PurgeCopiesGoUnderTheUnitsFolderStampedInUtc) {
    EXPECT_EQ(units_root("/data"), fs::path("/data/units"));
    // 2026-12-16 03:30:05.042 at UTC+1.
    using namespace std::chrono;
    // sys_days counts from midnight UTC, so this is 02:30:05.042 UTC and the stamp reads
    // 20261216-023005-042 whatever the machine's time zone.
    const auto when = sys_days{year{2026} / 12 / 16} + 2h + 30min + 5s + 42ms;
    EXPECT_EQ(purge_copy_path("0a1b ", when, units_root("/data")),
              fs::path("/data/units/0a1b/log-before-purge-20261216-023005-042.bin"));
    EXPECT_EQ(purge_copy_path("0a1b", when, "/u", "00c0ffee"),
              fs::path("/u/0a1b/log-before-purge-20261216-023005-042-00c0ffee.bin"));
    // Two tags made in a row must differ, so tagged copies stamped in the same millisecond still
    // get separate names.
    EXPECT_NE(new_run_tag(), new_run_tag());
    EXPECT_EQ(new_run_tag().size(), 8u);
}

// Sets an environment variable (or removes it) for as long as it lives.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : _name(name) {
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        if (const char* old = std::getenv(name)) _old = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (_old)
            ::setenv(_name, _old->c_str(), 1);
        else
            ::unsetenv(_name);
    }

  private:
    // Not copied, so the name must outlive the object; the callers here pass literals.
    const char* _name;
    std::optional<std::string> _old;
};

fs::path normal(const fs::path& p) {
    // lexically_normal keeps a trailing slash, so "/srv/data/" and "/srv/data" would compare
    // unequal without the loop below, which leaves a lone "/" alone.
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// The window (Qt) and the tools without Qt keep a unit's files in the same folder.
TEST(UnitFolder, TheDataFolderIsQtsAppLocalDataLocation) {
    // Qt builds the location from these two names, so they are set before it is asked.
    QCoreApplication::setOrganizationName(app::SETTINGS_ORGANISATION);
    QCoreApplication::setApplicationName(app::SETTINGS_APPLICATION);
    const struct {
        std::optional<std::string> xdg_data_home, home;
    } cases[] = {
        {"/srv/data", "/home/ana"},
        {"/srv/data/", "/home/ana"},
        {"relative/data", "/home/ana"},
        {"", "/home/ana"},
        {std::nullopt, "/home/ana/"},
        {std::nullopt, ""},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // An empty string sets the variable to empty, while nullopt removes it; both are tried.
        const ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
        const ScopedEnv home("HOME", c.home);
        const std::string qt =
            QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation).toStdString();
        EXPECT_EQ(normal(data_folder()), normal(qt))
            << "XDG_DATA_HOME=" << c.xdg_data_home.value_or("(unset)")
            << " HOME=" << c.home.value_or("(unset)");
    }
}

}  // namespace
}  // namespace tandrel
