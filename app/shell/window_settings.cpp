/*
 * Loads, checks and saves the window's settings, and places the window on a screen. Reading starts
 * from the defaults and replaces a field only when the stored value has a usable type and range,
 * so one bad entry does not affect the others. fit_window() is a separate step without a store: it
 * takes a wanted rectangle and makes it fit the screens present now. Keys are spelled out in both
 * the read and the write function and must stay the same in the two.
 */
#include "app/shell/window_settings.h"

#include <algorithm>

#include <QDir>
#include <QSettings>

#include "app/update_tab/network_info_mode.h"

namespace tandrel::app {

namespace {

// A window larger than this is a corrupt value, not a wish.
constexpr int MAX_EXTENT = 32767;
// The part of the title bar that must be on a screen for the user to grab the window.
constexpr int GRAB_WIDTH = 100;
constexpr int GRAB_HEIGHT = 20;

// An INI entry with an unquoted comma comes back as a string list, so it gives the fallback like
// any other type.
QString read_string(QSettings& store, const char* key, const QString& fallback) {
    const QVariant v = store.value(QLatin1String(key));
    if (!v.isValid() || v.typeId() != QMetaType::QString) return fallback;
    return v.toString();
}

// Text is accepted beside a real bool because an INI file gives its values back as text. Other
// words, and a missing key, give the fallback.
bool read_bool(QSettings& store, const char* key, bool fallback) {
    const QVariant v = store.value(QLatin1String(key));
    if (v.typeId() == QMetaType::Bool) return v.toBool();
    if (v.typeId() != QMetaType::QString) return fallback;
    const QString s = v.toString().trimmed().toLower();
    if (s == QLatin1String("true") || s == QLatin1String("1")) return true;
    if (s == QLatin1String("false") || s == QLatin1String("0")) return false;
    return fallback;
}

// toInt() also takes digits stored as text. The result is a valid index into the mode labels,
// provided the fallback is one.
int read_mode(QSettings& store, const char* key, int fallback) {
    const QVariant v = store.value(QLatin1String(key));
    bool ok = false;
    const int mode = v.toInt(&ok);
    if (!ok || mode < 0 || mode >= static_cast<int>(NETWORK_INFO_UPDATE_MODE_LABELS.size())) {
        return fallback;
    }
    return mode;
}

}  // namespace

WindowSettings read_window_settings(QSettings& store, const QList<QRect>& screens) {
    WindowSettings s;
    s.last_browsed_path = QDir::homePath();

    const QVariant size = store.value(QStringLiteral("size"));
    if (size.typeId() == QMetaType::QSize) {
        const QSize v = size.toSize();
        if (v.width() > 0 && v.height() > 0 && v.width() <= MAX_EXTENT &&
            v.height() <= MAX_EXTENT) {
            s.size = v;
        }
    }
    const QVariant pos = store.value(QStringLiteral("position"));
    if (pos.typeId() == QMetaType::QPoint) {
        const QPoint v = pos.toPoint();
        // The top left corner of the window stands for its title bar. One shared pixel with a
        // screen is enough; otherwise the default position stays.
        const QRect grab(v, QSize(GRAB_WIDTH, GRAB_HEIGHT));
        for (const QRect& screen : screens) {
            if (screen.intersects(grab)) {
                s.position = v;
                break;
            }
        }
    }
    s.path_sys_img = read_string(store, "path_sys_img", s.path_sys_img);
    s.path_user_app = read_string(store, "path_user_app", s.path_user_app);
    s.path_ble_img = read_string(store, "path_ble_img", s.path_ble_img);
    s.path_network_info = read_string(store, "path_network_info", s.path_network_info);
    s.networkinfo_load_mode =
        read_mode(store, "networkinfo_load_mode", NETWORK_INFO_UPDATE_MODE_DEFAULT);
    const QString browsed = read_string(store, "last_browsed_path", s.last_browsed_path);
    // An empty stored path keeps the home folder set above.
    if (!browsed.isEmpty()) s.last_browsed_path = browsed;
    s.auto_boot_after_program =
        read_bool(store, "auto_boot_after_program", s.auto_boot_after_program);
    s.auto_purge_after_program =
        read_bool(store, "auto_purge_after_program", s.auto_purge_after_program);
    s.reconnect_automatically =
        read_bool(store, "reconnect_automatically", s.reconnect_automatically);
    return s;
}

QRect fit_window(const QRect& wanted, const QList<QRect>& screens, const QSize& minimum,
                 const QSize& frame) {
    if (screens.isEmpty()) return wanted;
    QRect screen = screens.first();
    const QRect grab(wanted.topLeft(), QSize(GRAB_WIDTH, GRAB_HEIGHT));
    for (const QRect& s : screens) {
        if (s.intersects(grab)) {
            screen = s;
            break;
        }
    }
    // The frame is taken off first, and at least 1 x 1 remains on a tiny screen. The minimum is
    // applied last and wins, so the window can still be larger than the room.
    const QSize room = (screen.size() - frame).expandedTo(QSize(1, 1));
    const QSize size = wanted.size().boundedTo(room).expandedTo(minimum);
    // Right and bottom edges first, so a window larger than the screen keeps its title bar on it.
    QPoint pos = wanted.topLeft();
    // right() is the last column inside the screen, hence the + 1. On a 1920 x 1080 screen at 0,0
    // with a 16 x 40 frame, a 1200 x 700 window wanted at 1000,600 moves to 704,340.
    pos.setX(std::min(pos.x(), screen.right() + 1 - size.width() - frame.width()));
    pos.setY(std::min(pos.y(), screen.bottom() + 1 - size.height() - frame.height()));
    pos.setX(std::max(pos.x(), screen.left()));
    pos.setY(std::max(pos.y(), screen.top()));
    return QRect(pos, size);
}

void write_window_settings(QSettings& store, const WindowSettings& s) {
    store.setValue(QStringLiteral("position"), s.position);
    store.setValue(QStringLiteral("size"), s.size);
    store.setValue(QStringLiteral("path_sys_img"), s.path_sys_img);
    store.setValue(QStringLiteral("path_user_app"), s.path_user_app);
    store.setValue(QStringLiteral("path_ble_img"), s.path_ble_img);
    store.setValue(QStringLiteral("path_network_info"), s.path_network_info);
    store.setValue(QStringLiteral("networkinfo_load_mode"), s.networkinfo_load_mode);
    store.setValue(QStringLiteral("last_browsed_path"), s.last_browsed_path);
    store.setValue(QStringLiteral("auto_boot_after_program"), s.auto_boot_after_program);
    store.setValue(QStringLiteral("auto_purge_after_program"), s.auto_purge_after_program);
    store.setValue(QStringLiteral("reconnect_automatically"), s.reconnect_automatically);
    // Writes the values out now rather than at some later point in the event loop.
    store.sync();
}

}  // namespace tandrel::app
