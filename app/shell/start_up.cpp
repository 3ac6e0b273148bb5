#include "app/shell/start_up.h"

#include <QApplication>
#include <QIcon>
#include <QSysInfo>

#include "common/settings_identity.h"

namespace tandrel::app {

std::unique_ptr<ThemeWatcher> prepare_application() {
    QApplication::setOrganizationName(QString::fromUtf8(SETTINGS_ORGANISATION));
    QApplication::setApplicationName(QString::fromUtf8(SETTINGS_APPLICATION));
    QApplication::setDesktopFileName(QStringLiteral("tandrel"));

    auto theme = std::make_unique<ThemeWatcher>();
    theme->apply_automatic();

    if (QSysInfo::kernelType() == QLatin1String("darwin")) {
        QApplication::setWindowIcon(QIcon(QStringLiteral(":/res/Zentrik.icns")));
    } else {
        QIcon icon;
        for (int size : {16, 24, 32, 48, 256}) {
            icon.addFile(QStringLiteral(":/res/Zentrik%1.png").arg(size), QSize(size, size));
        }
        QApplication::setWindowIcon(icon);
    }
    return theme;
}

}  // namespace tandrel::app
