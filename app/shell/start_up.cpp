/*
 * Sets the application's names, theme and window icon, and hands the theme watcher to the caller.
 * The icon is put together from raw pixel resources, except on macOS, which takes an .icns file.
 */
#include "app/shell/start_up.h"

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QResource>
#include <QSysInfo>

#include <cstring>

#include "common/settings_identity.h"

namespace tandrel::app {

QIcon window_icon() {
    QIcon icon;
    for (int size : WINDOW_ICON_SIZES) {
        // Raw pixels, so no decoder is set up at start; copied, as a resource need not be aligned.
        const QResource pixels(QStringLiteral(":/res/Zentrik%1.argb").arg(size));
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        // A resource that is missing, compressed or of another length is left out, since the copy
        // below takes exactly the image's byte count: 16 * 16 * 4 = 1024 bytes for size 16. The
        // icon then simply lacks that size.
        if (!pixels.isValid() || pixels.compressionAlgorithm() != QResource::NoCompression ||
            pixels.size() != image.sizeInBytes()) {
            continue;
        }
        std::memcpy(image.bits(), pixels.data(), static_cast<size_t>(image.sizeInBytes()));
        icon.addPixmap(QPixmap::fromImage(std::move(image)));
    }
    return icon;
}

std::unique_ptr<ThemeWatcher> prepare_application() {
    QApplication::setOrganizationName(QString::fromUtf8(SETTINGS_ORGANISATION));
    QApplication::setApplicationName(QString::fromUtf8(SETTINGS_APPLICATION));
    QApplication::setDesktopFileName(QStringLiteral("tandrel"));

    auto theme = std::make_unique<ThemeWatcher>();
    theme->apply_automatic();

    if (QSysInfo::kernelType() == QLatin1String("darwin")) {
        QApplication::setWindowIcon(QIcon(QStringLiteral(":/res/Zentrik.icns")));
    } else {
        QApplication::setWindowIcon(window_icon());
    }
    return theme;
}

}  // namespace tandrel::app
