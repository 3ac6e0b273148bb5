/*
 * Picks the light or dark scheme and gives the application a matching palette. apply_automatic()
 * takes the scheme from the environment if it is fixed there, otherwise on Linux from the desktop
 * portal, and apply() stores it and sets the palette. Later changes arrive as D-Bus signals, go
 * through the same decoding as the first read and end in apply() as well. legible_icon() stands
 * apart from the watcher: it recolours glyphs that would vanish on a button of a given palette.
 */
#include "app/shell/theme.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleFactory>

namespace tandrel::app {

namespace {

const QString PORTAL_SERVICE = QStringLiteral("org.freedesktop.portal.Desktop");
const QString PORTAL_PATH = QStringLiteral("/org/freedesktop/portal/desktop");
const QString PORTAL_SETTINGS = QStringLiteral("org.freedesktop.portal.Settings");
const QString APPEARANCE = QStringLiteral("org.freedesktop.appearance");
const QString COLOR_SCHEME = QStringLiteral("color-scheme");
// A missing portal answers at once; a hung one must not delay the first paint much.
constexpr int PORTAL_TIMEOUT_MS = 250;

// A value that is not a variant wrapper ends the loop and is returned as it is; the limit of four
// layers bounds the loop whatever the reply holds.
QVariant unwrap(QVariant v) {
    // Read wraps the value in one or two variants depending on the portal's version.
    for (int depth = 0; depth < 4; ++depth) {
        if (v.canConvert<QDBusVariant>() && v.typeId() == qMetaTypeId<QDBusVariant>()) {
            v = v.value<QDBusVariant>().variant();
        } else if (v.typeId() == qMetaTypeId<QDBusArgument>()) {
            const auto arg = v.value<QDBusArgument>();
            // A structure or an array is not a wrapper. It stays as it is, fails the number
            // conversion in color_scheme_from_portal() and so gives light.
            if (arg.currentType() != QDBusArgument::VariantType) break;
            v = qdbus_cast<QDBusVariant>(arg).variant();
        } else {
            break;
        }
    }
    return v;
}

}  // namespace

ColorScheme color_scheme_from_portal(const QVariant& value) {
    const QVariant v = unwrap(value);
    bool ok = false;
    const uint scheme = v.toUInt(&ok);
    return ok && scheme == 1 ? ColorScheme::DARK : ColorScheme::LIGHT;
}

QPalette palette_for(ColorScheme scheme) {
    if (scheme == ColorScheme::LIGHT) {
        // create() returns a new style that belongs to the caller, so it is deleted once its
        // palette has been copied.
        QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"));
        QPalette p = fusion ? fusion->standardPalette() : QPalette();
        delete fusion;
        return p;
    }
    QPalette p;
    const QColor window(45, 45, 48), base(30, 30, 32), text(230, 230, 230), disabled(127, 127, 127),
        highlight(42, 130, 218);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::ToolTipBase, window);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, disabled);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, window);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::red);
    p.setColor(QPalette::Link, highlight.lighter(130));
    p.setColor(QPalette::Highlight, highlight);
    p.setColor(QPalette::HighlightedText, Qt::white);
    // The frame shades follow from the window colour, whose brightest channel is 48: lighter(150)
    // raises that to 72, darker(150) lowers it to 32.
    p.setColor(QPalette::Light, window.lighter(150));
    p.setColor(QPalette::Midlight, window.lighter(125));
    p.setColor(QPalette::Mid, window.darker(120));
    p.setColor(QPalette::Dark, window.darker(150));
    p.setColor(QPalette::Shadow, Qt::black);
    // setColor() without a group sets all groups, so this has to follow the calls above or they
    // would overwrite the greyed colour.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, disabled);
    }
    return p;
}

double icon_contrast(const QImage& glyph, const QColor& background) {
    const QImage image = glyph.convertToFormat(QImage::Format_ARGB32);
    double best = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Transparent and mostly transparent pixels, such as soft edges, say nothing about the
            // glyph's own colour.
            if (c.alpha() < 128) continue;
            best = std::max(best, std::abs(double(c.lightnessF()) - background.lightnessF()));
        }
    }
    return best;
}

QIcon legible_icon(const QIcon& icon, const QPalette& palette) {
    // Below this a glyph is hard to tell from its button (measured on the dark palette: 0.03 for
    // the style's "?", 0.06 for its play arrow; the folder and arrow icons are above 0.5).
    constexpr double MIN_CONTRAST = 0.4;
    if (icon.isNull()) return icon;
    const QColor background = palette.color(QPalette::Active, QPalette::Button);
    // The 16-pixel rendering stands for all sizes. On the dark button (lightness about 0.18) a
    // black glyph reaches 0.18 and is redrawn, while a white one reaches 0.82 and is kept.
    if (icon_contrast(icon.pixmap(16).toImage(), background) >= MIN_CONTRAST) return icon;
    const QColor ink = palette.color(QPalette::Active, QPalette::ButtonText);
    QList<QSize> sizes = icon.availableSizes();
    // An icon may list no fixed sizes; the usual small ones are then rendered.
    if (sizes.isEmpty()) sizes = {QSize(16, 16), QSize(24, 24), QSize(32, 32)};
    QIcon result;
    for (const QSize& size : sizes) {
        QImage glyph =
            icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QPainter painter(&glyph);
        // SourceIn keeps the alpha already in the image and replaces the colour, so the fill
        // recolours the glyph's shape and leaves its surroundings transparent.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(glyph.rect(), ink);
        painter.end();
        result.addPixmap(QPixmap::fromImage(glyph));
    }
    return result;
}

// Case and surrounding blanks do not matter. Unset or any other text gives nullopt, which leaves
// the choice to the desktop.
std::optional<ColorScheme> color_scheme_from_environment() {
    const QString v = qEnvironmentVariable("TANDREL_COLOR_SCHEME").trimmed().toLower();
    if (v == QLatin1String("dark")) return ColorScheme::DARK;
    if (v == QLatin1String("light")) return ColorScheme::LIGHT;
    return std::nullopt;
}

ThemeWatcher::ThemeWatcher(QObject* parent) : QObject(parent) {}

// Blocks for at most PORTAL_TIMEOUT_MS. No session bus, an error, a timeout or an empty reply all
// give nullopt, and the caller picks the default.
std::optional<ColorScheme> ThemeWatcher::read_portal() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return std::nullopt;
    QDBusMessage call = QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH, PORTAL_SETTINGS,
                                                       QStringLiteral("Read"));
    call << APPEARANCE << COLOR_SCHEME;
    const QDBusMessage reply = bus.call(call, QDBus::Block, PORTAL_TIMEOUT_MS);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return std::nullopt;
    }
    return color_scheme_from_portal(reply.arguments().first());
}

void ThemeWatcher::apply_automatic() {
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // Returns before the subscription below, so a change on the desktop does not override the
    // fixed scheme.
    if (const auto fixed = color_scheme_from_environment()) {
        apply(*fixed);
        return;
    }
#ifdef Q_OS_LINUX
    apply(read_portal().value_or(ColorScheme::LIGHT));
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        // Subscribed even if the read above gave nothing. The slot is looked up by this text at
        // run time, so its name and parameter types must match the declaration exactly.
        bus.connect(PORTAL_SERVICE, PORTAL_PATH, PORTAL_SETTINGS, QStringLiteral("SettingChanged"),
                    this, SLOT(portal_setting_changed(QString, QString, QDBusVariant)));
    }
#else
    // Elsewhere Qt's platform theme already follows the system's setting.
    _scheme = ColorScheme::LIGHT;
#endif
}

void ThemeWatcher::setting_changed(const QString& name_space, const QString& key,
                                   const QVariant& value) {
    // The portal sends this signal for other settings too.
    if (name_space != APPEARANCE || key != COLOR_SCHEME) return;
    apply(color_scheme_from_portal(value));
}

// Takes the D-Bus type so that the signature fits the signal, then passes the inner value on.
void ThemeWatcher::portal_setting_changed(const QString& name_space, const QString& key,
                                          const QDBusVariant& value) {
    setting_changed(name_space, key, value.variant());
}

void ThemeWatcher::apply(ColorScheme scheme) {
    _scheme = scheme;
    QApplication::setPalette(palette_for(scheme));
}

}  // namespace tandrel::app
