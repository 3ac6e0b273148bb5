// This user's data folder on Linux, as Qt's QStandardPaths finds AppLocalDataLocation (a
// relative $XDG_DATA_HOME is taken as it is, an empty $HOME stands for the root).
#include <cstdlib>

#include "common/settings_identity.h"
#include "common/unit_folder.h"

namespace tandrel {

std::filesystem::path data_folder() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    std::filesystem::path base;
    if (xdg && *xdg) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home && *home ? home : "/") / ".local/share";
    }
    return base / app::SETTINGS_ORGANISATION / app::SETTINGS_APPLICATION;
}

}  // namespace tandrel
