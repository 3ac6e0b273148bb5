#include "app/background_processes/part_file.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace tandrel::app {

// The cache location is below the user's own profile (%LOCALAPPDATA%), whose access list already
// keeps other users out; what is refused here is a link or a file standing in the folder's place.
QString private_download_folder(QString* error) {
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    const QString folder = QDir(cache).filePath("downloads");
    const auto refuse = [&](const QString& why) {
        if (error)
            *error =
                QString("The download folder %1 %2. Remove it, then try again.").arg(folder, why);
        return QString();
    };
    if (cache.isEmpty() || !QDir().mkpath(cache)) return refuse("cannot be created");
    const QFileInfo existing(folder);
    if (existing.isSymLink() || existing.isJunction()) return refuse("is not a folder");
    if (!existing.exists() && !QDir().mkdir(folder)) return refuse("cannot be created");
    const QFileInfo info(folder);
    if (!info.isDir() || info.isSymLink() || info.isJunction()) return refuse("is not a folder");
    return folder;
}

}  // namespace tandrel::app
