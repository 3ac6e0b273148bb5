#include "app/background_processes/part_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace tandrel::app {

PartFile::PartFile(const QString& destination)
    : _destination(destination), _file(destination + ".part") {
    if (!_file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error(QString("Cannot write %1: %2")
                                     .arg(_file.fileName(), _file.errorString())
                                     .toStdString());
}

PartFile::~PartFile() {
    if (_committed) return;
    _file.close();
    _file.remove();
}

void PartFile::write(const QByteArray& bytes) {
    if (_file.write(bytes) != bytes.size())
        throw std::runtime_error(QString("Cannot write %1: %2")
                                     .arg(_file.fileName(), _file.errorString())
                                     .toStdString());
}

void PartFile::commit() {
    if (!_file.flush())
        throw std::runtime_error(QString("Cannot write %1: %2")
                                     .arg(_file.fileName(), _file.errorString())
                                     .toStdString());
    _file.close();
    // rename(2) replaces an existing destination atomically; QFile::rename refuses to.
    if (std::rename(QFile::encodeName(_file.fileName()).constData(),
                    QFile::encodeName(_destination).constData()) != 0)
        throw std::runtime_error(
            QString("Cannot replace %1: %2")
                .arg(_destination, QString::fromLocal8Bit(std::strerror(errno)))
                .toStdString());
    _committed = true;
}

}  // namespace tandrel::app
