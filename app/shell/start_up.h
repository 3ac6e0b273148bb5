#pragma once
// What the application sets up before its window exists: its names (the settings store's
// organisation and application), the theme that follows the desktop, and the window icons.
#include <memory>

#include "app/shell/theme.h"

namespace tandrel::app {

// Call after the QApplication exists; the watcher keeps the theme following the desktop for as
// long as it lives.
std::unique_ptr<ThemeWatcher> prepare_application();

}  // namespace tandrel::app
