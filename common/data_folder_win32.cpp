// This user's data folder on Windows, as Qt's QStandardPaths finds AppLocalDataLocation: the
// known folder LocalAppData (not verified to exist), then organisation and application.
#include <windows.h>
// After windows.h:
#include <knownfolders.h>
#include <shlobj.h>

#include "common/settings_identity.h"
#include "common/unit_folder.h"

namespace tandrel {

std::filesystem::path data_folder() {
    PWSTR path = nullptr;
    std::filesystem::path base;
    if (SUCCEEDED(
            ::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DONT_VERIFY, nullptr, &path)))
        base = path;
    ::CoTaskMemFree(path);
    if (base.empty()) return {};
    return base / app::SETTINGS_ORGANISATION / app::SETTINGS_APPLICATION;
}

}  // namespace tandrel
