// Every icon of the window stands out from its button in the light and the dark palette, also
// after the theme changes while the window is open.
#include <cmath>

#include <QAbstractButton>
#include <QApplication>
#include <QSettings>
#include <QStyleFactory>
#include <QtTest>

#include "app/shell/main_window.h"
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
