// Every icon of the window stands out from its button in the light and the dark palette, also
// after the theme changes while the window is open. The window's own icon is the application's
// picture in every size.
#include <algorithm>
#include <cmath>

#include <QAbstractButton>
#include <QApplication>
#include <QSettings>
#include <QStyleFactory>
#include <QtTest>

#include "app/shell/main_window.h"
#include "app/shell/start_up.h"
#include "app/shell/theme.h"
#include "ui_main.h"

using namespace tandrel::app;

namespace {

// Grey levels (0-255) between the button and the icon's most distinct drawn pixel.
int contrast(const QIcon& icon, const QColor& button) {
    const QImage image = icon.pixmap(16).toImage().convertToFormat(QImage::Format_ARGB32);
    int best = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (qAlpha(p) < 128) continue;
            best = std::max(best, std::abs(qGray(p) - qGray(button.rgb())));
        }
    }
    return best;
}

// A glyph this far from its button is easy to see (the dark theme's lost "?" measured 9).
constexpr int LEGIBLE = 100;

QStringList illegible_icons(MainWindow& w) {
    QStringList bad;
    for (QAbstractButton* b : w.findChildren<QAbstractButton*>()) {
        if (b->icon().isNull()) continue;
        const int c = contrast(b->icon(), b->palette().color(QPalette::Active, QPalette::Button));
        if (c < LEGIBLE) bad << QStringLiteral("%1 (%2)").arg(b->objectName(), QString::number(c));
    }
    return bad;
}

}  // namespace

class IconsTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() { QApplication::setStyle(QStyleFactory::create("Fusion")); }

    void every_icon_is_legible_data() {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }

    void every_icon_is_legible() {
        QFETCH(bool, dark);
        QApplication::setPalette(palette_for(dark ? ColorScheme::DARK : ColorScheme::LIGHT));
        MainWindow w;
        w.show();
        // The buttons that carry the style's icons have them, in both palettes.
        auto& ui = *w._ui;
        const QList<QAbstractButton*> styled{
            ui.btnConnectHelp, ui.btnSerialPortsRefresh,    ui.btnBoot,
            ui.btnUpdate,      ui.btnNetworkUpdateDownload, ui.btnSystemImage,
            ui.btnUserApp,     ui.btnNetworkUpdate,         ui.btnBLEImage};
        for (QAbstractButton* b : styled) {
            QVERIFY2(!b->icon().isNull(), qPrintable(b->objectName() + " has no icon"));
        }
        const QStringList bad = illegible_icons(w);
        QVERIFY2(bad.isEmpty(), qPrintable(bad.join(", ")));
        w.close();
    }

    // The icon the window manager shows, in each size it may ask for, is the picture installed
    // for the desktop (both are rendered from one SVG at build time).
    void window_icon_is_the_installed_picture() {
        const auto theme = prepare_application();
        const QIcon icon = QApplication::windowIcon();
        QList<QSize> expected;
        for (int size : WINDOW_ICON_SIZES) expected << QSize(size, size);
        QCOMPARE(icon.availableSizes(), expected);
        for (int size : WINDOW_ICON_SIZES) {
            const QString png = QStringLiteral(TANDREL_ICON_DIR "/Zentrik%1.png").arg(size);
            const QImage installed =
                QImage(png).convertToFormat(QImage::Format_ARGB32_Premultiplied);
            QVERIFY2(!installed.isNull(), qPrintable(png));
            const QImage shown = icon.pixmap(QSize(size, size))
                                     .toImage()
                                     .convertToFormat(QImage::Format_ARGB32_Premultiplied);
            QCOMPARE(shown.size(), installed.size());
            int worst = 0;
            for (int y = 0; y < size; ++y) {
                for (int x = 0; x < size; ++x) {
                    const QRgb a = shown.pixel(x, y), b = installed.pixel(x, y);
                    worst = std::max(
                        {worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                         std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
                }
            }
            // The PNG keeps unpremultiplied colours: rounding moves a channel by a step or two.
            QVERIFY2(worst <= 2,
                     qPrintable(QStringLiteral("%1 px: off by %2").arg(size).arg(worst)));
        }
    }

    // The desktop turns dark while the window is open.
    void icons_follow_a_theme_change() {
        ThemeWatcher theme;
        theme.setting_changed("org.freedesktop.appearance", "color-scheme", 0u);
        MainWindow w;
        w.show();
        theme.setting_changed("org.freedesktop.appearance", "color-scheme", 1u);
        QCOMPARE(theme.scheme(), ColorScheme::DARK);
        // The icons are redrawn once the event loop has given every button its new palette.
        QTRY_VERIFY_WITH_TIMEOUT(illegible_icons(w).isEmpty(), 5000);
        w.close();
    }
};

QTEST_MAIN(IconsTest)
#include "icons_test.moc"
