// The window on the screen it is run on (CTest runs this on offscreen screens of 1024 x 600,
// 1280 x 1024 and 1920 x 1080, the last also at twice the scale): it opens whole on the screen,
// at its first-run size where that fits, and a saved geometry from a larger screen is fitted.
#include <QApplication>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QTabWidget>
#include <QtTest>

#include "app/shell/main_window.h"
#include "app/shell/window_settings.h"
#include "ui_main.h"

using namespace tandrel::app;

namespace {

QRect available() {
    return QGuiApplication::primaryScreen()->availableGeometry();
}

// The window with room for its frame, as the window manager will place it.
QRect framed(const QWidget& w) {
    return QRect(w.pos(), w.size() + WINDOW_FRAME_ALLOWANCE);
}

QString describe(const QWidget& w) {
    QString s;
    QDebug(&s) << "window" << framed(w) << "screen" << available() << "minimum"
               << w.minimumSizeHint();
    return s;
}

}  // namespace

class WindowFitTest : public QObject {
    Q_OBJECT

  private slots:
    void init() { QSettings(QStringLiteral("Zentrik"), QStringLiteral("Tandrel")).clear(); }

    void first_run_window_lies_on_the_screen() {
        MainWindow w;
        w.show();
        QVERIFY2(available().contains(framed(w)), qPrintable(describe(w)));
        const QSize first_run(1200, 700);
        if (available().size().width() >= first_run.width() + WINDOW_FRAME_ALLOWANCE.width() &&
            available().size().height() >= first_run.height() + WINDOW_FRAME_ALLOWANCE.height()) {
            QCOMPARE(w.size(), first_run);
        }
        // Never squeezed below what its layouts need.
        QVERIFY2(
            w.width() >= w.minimumSizeHint().width() && w.height() >= w.minimumSizeHint().height(),
            qPrintable(describe(w)));
        w.close();
    }

    // Small enough for a 1024 x 600 netbook with a 40-pixel panel; tall tabs scroll instead.
    void minimum_size_fits_a_small_screen() {
        if (QGuiApplication::primaryScreen()->devicePixelRatio() > 1)
            QSKIP("the minimum is measured at scale 1");
        MainWindow w;
        const QSize room = QSize(1024, 600 - 40) - WINDOW_FRAME_ALLOWANCE;
        QVERIFY2(w.minimumSizeHint().width() <= room.width() &&
                     w.minimumSizeHint().height() <= room.height(),
                 qPrintable(describe(w)));
        for (QWidget* page :
             {static_cast<QWidget*>(w._ui->tabUpdate), w.findChild<QWidget*>("tabStation")}) {
            QVERIFY(page);
            QVERIFY2(page->findChild<QScrollArea*>(page->objectName() + "Scroll"),
                     qPrintable(page->objectName() + " does not scroll"));
        }
        w.close();
    }

    // A geometry saved on a larger screen comes back whole on this one.
    void restored_geometry_is_fitted() {
        {
            QSettings store(QStringLiteral("Zentrik"), QStringLiteral("Tandrel"));
            store.setValue("size", QSize(2400, 1400));
            store.setValue("position", QPoint(available().right() - 150, available().top() + 30));
        }
        MainWindow w;
        w.show();
        QVERIFY2(available().contains(framed(w)), qPrintable(describe(w)));
        w.close();
    }
};

QTEST_MAIN(WindowFitTest)
#include "window_fit_test.moc"
