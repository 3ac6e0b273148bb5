#pragma once
// Writes a download to a file that only its owner can read, created beside its destination under
// an unpredictable name (never an existing file or link), synced to disk and moved into place only
// when the download is complete, so a failed or cancelled download never touches a file already
// there. QSaveFile does the atomic part; this adds owner-only access before the first byte, a
// failed buffered write caught before the rename, and errors that name the destination.
#include <QByteArray>
#include <QSaveFile>
#include <QString>

namespace tandrel::app {

class PartFile {
  public:
    // Creates the hidden file beside DEST; throws std::runtime_error with the file system's text.
    explicit PartFile(const QString& destination);
    // Removes the hidden file unless commit() succeeded.
    ~PartFile();
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    void write(const QByteArray& bytes);
    // Syncs the file and renames it over DEST in one step.
    void commit();

  private:
    [[noreturn]] void fail(const QString& what);

    QString _destination;
    QSaveFile _file;
};

// A folder for downloaded files that only this user can enter: "downloads" in the user's cache
// folder, created with owner-only access. Empty, with the reason in `error`, when it cannot be
// made or is not a folder of this user's alone (another user's, a link, open to others).
QString private_download_folder(QString* error);

}  // namespace tandrel::app
