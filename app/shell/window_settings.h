#pragma once
// The window's persisted settings, read with validation: a value of the wrong type or out of range
// takes its default rather than producing a broken window.
#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include "common/settings_identity.h"

class QSettings;

namespace tandrel::app {

struct WindowSettings {
    QPoint position{200, 200};
    QSize size{1200, 700};
    QString path_sys_img;
    QString path_user_app;
    QString path_ble_img;
    // The "Manual" network-information file: a restart must not drop it silently.
    QString path_network_info;
    int networkinfo_load_mode = 0;
    QString last_browsed_path;  // default: the user's home folder
    bool auto_boot_after_program = false;
    // Kept since the ones above; a file without them gives these defaults.
    bool auto_purge_after_program = false;
    bool reconnect_automatically = false;
    bool operator==(const WindowSettings&) const = default;
};

// Reads every key; `screens` are the available geometries of the screens: a window whose
// title bar would be on none of them goes back to the default position.
WindowSettings read_window_settings(QSettings& store, const QList<QRect>& screens);
// Where the window goes: `wanted` (frame position, client size) on the screen that holds its
// title bar, or else on the first screen. The size is kept where it fits that screen's available
// area with `frame` around it, otherwise shrunk to fit (never below `minimum`); then the window
// is moved so that all of it lies on the screen.
QRect fit_window(const QRect& wanted, const QList<QRect>& screens, const QSize& minimum,
                 const QSize& frame);
// Room kept for the window manager's title bar and borders, which are unknown before the window
// is shown.
inline constexpr QSize WINDOW_FRAME_ALLOWANCE{16, 40};

// Writes exactly the keys above, in their order.
void write_window_settings(QSettings& store, const WindowSettings& s);

}  // namespace tandrel::app
