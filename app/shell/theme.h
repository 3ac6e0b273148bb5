#pragma once
// Light/dark theme that follows the desktop. Qt 6.4 has no colour-scheme API, so on Linux the
// desktop portal's "org.freedesktop.appearance" "color-scheme" is read over D-Bus, and changes are
// followed while the application runs. Without a portal the theme is light.
#include <optional>

#include <QDBusVariant>
#include <QIcon>
#include <QImage>
#include <QObject>
#include <QPalette>
#include <QVariant>

namespace tandrel::app {

enum class ColorScheme { LIGHT, DARK };

// The portal's value: 1 prefers dark; 0 (no preference), 2 (prefers light) and anything
// unreadable give light. Accepts the value wrapped in D-Bus variants, as Read returns it.
ColorScheme color_scheme_from_portal(const QVariant& value);

// Fusion palettes for the two schemes.
QPalette palette_for(ColorScheme scheme);

// `icon` as it stands on a button of `palette`: a glyph too close to the button's colour (the
// style's black "?" and play arrow on a dark button) is drawn in the button text's colour.
QIcon legible_icon(const QIcon& icon, const QPalette& palette);
// How far apart the glyph's drawn pixels and the background are, 0 to 1 in lightness (the best
// pixel); 0 for an empty image.
double icon_contrast(const QImage& glyph, const QColor& background);

// TANDREL_COLOR_SCHEME=dark or light fixes the scheme (a desktop without the portal, screenshots).
std::optional<ColorScheme> color_scheme_from_environment();

class ThemeWatcher : public QObject {
    Q_OBJECT

  public:
    explicit ThemeWatcher(QObject* parent = nullptr);
    // Applies Fusion with the desktop's scheme and subscribes to changes.
    void apply_automatic();
    ColorScheme scheme() const { return _scheme; }

  public slots:
    // The portal's SettingChanged signal.
    void setting_changed(const QString& name_space, const QString& key, const QVariant& value);

  private slots:
    void portal_setting_changed(const QString& name_space, const QString& key,
                                const QDBusVariant& value);

  private:
    void apply(ColorScheme scheme);
    std::optional<ColorScheme> read_portal();

    ColorScheme _scheme = ColorScheme::LIGHT;
};

}  // namespace tandrel::app
