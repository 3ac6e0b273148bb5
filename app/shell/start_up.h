#pragma once
// What the application sets up before its window exists: its names (the settings store's
// organisation and application), the theme that follows the desktop, and the window icons.
#include <memory>

#include <QIcon>

#include "app/shell/theme.h"

namespace tandrel::app {

// The sizes of the window's icon, rendered at build time from the same SVG as the installed ones.
inline constexpr int WINDOW_ICON_SIZES[] = {16, 24, 32, 48, 256};

// The window's icon in every size of WINDOW_ICON_SIZES (as the window manager asks for them).
QIcon window_icon();

// Call after the QApplication exists; the watcher keeps the theme following the desktop for as
// long as it lives.
std::unique_ptr<ThemeWatcher> prepare_application();

}  // namespace tandrel::app
