#include "app/background_processes/part_file.h"

#include <stdexcept>

#include <QFile>

namespace tandrel::app {

PartFile::PartFile(const QString& destination) : _destination(destination), _file(destination) {
    // QSaveFile creates its file exclusively under a random name; the mode is set on the open file,
    // before any byte is written.
    if (!_file.open(QIODevice::WriteOnly) ||
        !_file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        fail(_file.errorString());
}

PartFile::~PartFile() {
    if (_file.isOpen()) _file.cancelWriting();
}

void PartFile::fail(const QString& what) {
    const QString text = QString("Cannot write %1: %2").arg(_destination, what);
    if (_file.isOpen()) _file.cancelWriting();
    throw std::runtime_error(text.toStdString());
}

void PartFile::write(const QByteArray& bytes) {
    if (_file.write(bytes) != bytes.size()) fail(_file.errorString());
}

void PartFile::commit() {
    // commit() alone can report success for buffered data that never reached the disk.
    if (!_file.flush()) fail(_file.errorString());
    if (!_file.commit())
        throw std::runtime_error(
            QString("Cannot replace %1: %2").arg(_destination, _file.errorString()).toStdString());
}

}  // namespace tandrel::app
