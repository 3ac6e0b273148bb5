// tandrel: the desktop application.
#include <QApplication>
#include <QIcon>
#include <QSysInfo>

#include "app/main_window.h"
#include "app/quit_signals.h"
#include "app/theme.h"
#include "common/logging.h"

int main(int argc, char* argv[]) {
    // Diagnostics: WARNING and above to standard error, one process-wide format.
    tandrel::logging::setup();
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Zentrik"));
    QApplication::setApplicationName(QStringLiteral("Tandrel"));
    QApplication::setDesktopFileName(QStringLiteral("tandrel"));

    tandrel::app::ThemeWatcher theme;
    theme.apply_automatic();

    if (QSysInfo::kernelType() == QLatin1String("darwin")) {
        QApplication::setWindowIcon(QIcon(QStringLiteral(":/res/Zentrik.icns")));
    } else {
        QIcon icon;
        for (int size : {16, 24, 32, 48, 256}) {
            icon.addFile(QStringLiteral(":/res/Zentrik%1.png").arg(size), QSize(size, size));
        }
        QApplication::setWindowIcon(icon);
    }

    tandrel::app::MainWindow window;
    // Closing the window the normal way saves the settings and stops the workers.
    tandrel::app::QuitSignals quit_signals;
    QObject::connect(&quit_signals, &tandrel::app::QuitSignals::quit_requested, &app,
                     [] { QApplication::closeAllWindows(); });
    window.show();
    return QApplication::exec();
}
