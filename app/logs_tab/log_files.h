#pragma once
// Reading and writing the files of the Device Logs tab: raw logs in, raw logs, text and CSV out.
#include <QByteArray>
#include <QByteArrayView>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

class QAbstractItemModel;
class QIODevice;

namespace tandrel::app {

// A module's flash log is a few MiB at most; anything larger is not a log and would only eat
// memory (think of /dev/zero picked through "All Files").
inline constexpr qint64 MAX_LOG_FILE_SIZE = qint64{64} << 20;

struct LogFileContents {
    QByteArray bytes;
    QString error;  // empty on success; the reason otherwise, for "Could not load log file\n"
    bool ok() const { return error.isEmpty(); }
};

// Reads a whole log file. Only regular files up to `max_size` bytes are read; a FIFO, device or
// folder is refused without blocking on it.
LogFileContents read_log_file(const QString& path, qint64 max_size = MAX_LOG_FILE_SIZE);

// The message box text for a failed load.
QString load_failed_message(const QString& error);

// Writes a file through QSaveFile: the old file is replaced only once everything was written, so
// a failed write, flush or close leaves it as it was. `write` returns false on a failed write.
// Returns the system's error text on failure.
std::optional<QString> save_file(const QString& path, const std::function<bool(QIODevice&)>& write);

// The bytes exactly as given (binary: no line-end translation).
std::optional<QString> save_bytes(const QString& path, QByteArrayView bytes);

// The decoded text of a raw log, as the log tool prints it, without a line end added.
std::optional<QString> export_log_text(const QString& path, QByteArrayView log);

// The rows of a table model (headers first) as CSV: fields quoted where they hold a comma, quote
// or line break, quotes doubled, records ended by CRLF.
bool write_csv(QIODevice& out, const QAbstractItemModel& model);

// "<base name> saved successfully" and "Saving <base name> failed:\n<error>".
QString saved_message(const QString& path);
QString save_failed_message(const QString& path, const QString& error);

// Reads a log file off the GUI thread. Only the answer to the latest load() is delivered, so a
// slow file picked before a quick one cannot overwrite it.
class LogFileLoader : public QObject {
    Q_OBJECT

  public:
    explicit LogFileLoader(QObject* parent = nullptr);
    ~LogFileLoader() override;

    void load(const QString& path);
    bool busy() const { return _pending > 0; }

  signals:
    void loaded(const QString& path, const QByteArray& bytes);
    void failed(const QString& path, const QString& error);

  private:
    std::uint64_t _generation = 0;
    int _pending = 0;
};

}  // namespace tandrel::app
