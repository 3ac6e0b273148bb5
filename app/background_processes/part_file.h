#pragma once
// Writes a download beside its destination as "DEST.part" and moves it into place only when the
// download is complete, so a failed or cancelled download never touches a file already there.
#include <QByteArray>
#include <QFile>
#include <QString>

namespace tandrel::app {

class PartFile {
  public:
    // Creates (or truncates) DEST.part; throws std::runtime_error with the file system's text.
    explicit PartFile(const QString& destination);
    // Removes DEST.part unless commit() succeeded.
    ~PartFile();
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    void write(const QByteArray& bytes);
    // Closes DEST.part and renames it over DEST in one step.
    void commit();

    QString part_path() const { return _file.fileName(); }

  private:
    QString _destination;
    QFile _file;
    bool _committed = false;
};

}  // namespace tandrel::app
