#include "app/background_processes/part_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace tandrel::app {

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
    const QByteArray path = QFile::encodeName(folder);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return refuse(
            QString("cannot be created (%1)").arg(QString::fromLocal8Bit(std::strerror(errno))));
    struct stat info {};
    if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode))
        return refuse("is not a folder");
    if (info.st_uid != ::geteuid()) return refuse("belongs to another user");
    // Our own folder that others may enter is made private again.
    if ((info.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0)
        return refuse("is open to other users and its access cannot be changed");
    return folder;
}

}  // namespace tandrel::app
