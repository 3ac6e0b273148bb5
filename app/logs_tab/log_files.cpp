/*
 * Reads raw log files under a size cap, saves files through one atomic routine and loads logs in
 * the background. save_bytes() and export_log_text() each hand save_file() a writer, and the
 * target is replaced only once writing, flushing and committing have succeeded; write_csv()
 * reports success the same way, as a bool. LogFileLoader runs read_log_file() on the thread pool
 * and announces the outcome by signal in its own thread, dropping results that a later load has
 * overtaken. Failures are returned as text for the user.
 */
#include "app/logs_tab/log_files.h"

#include <QAbstractItemModel>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QSaveFile>
#include <QtConcurrent/QtConcurrentRun>
#include <cerrno>
#include <span>
#include <string_view>
#include <system_error>

#include "tools/devlog/log_render.h"

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"
#endif

namespace tandrel::app {

namespace {

QString too_large_error(qint64 max_size) {
    // Whole mebibytes are shown as such, other limits in bytes: 16777216 gives "16 MiB", 1000
    // gives "1000 bytes".
    constexpr qint64 MIB = qint64{1} << 20;
    const QString limit = max_size % MIB == 0 ? QStringLiteral("%1 MiB").arg(max_size / MIB)
                                              : QStringLiteral("%1 bytes").arg(max_size);
    return QStringLiteral(
               "The file is larger than %1, far more than a module's log. Choose a raw log file "
               "saved from a module.")
        .arg(limit);
}

const QString NOT_A_FILE_ERROR = QStringLiteral(
    "It is not a regular file (a folder, device or pipe). Choose a raw log file saved from a "
    "module.");

#ifdef Q_OS_UNIX
QString system_error(int error) {
    return QString::fromStdString(std::system_category().message(error));
}
#endif

}  // namespace

LogFileContents read_log_file(const QString& path, qint64 max_size) {
#ifdef Q_OS_UNIX
    // Non-blocking open: opening a FIFO for reading would otherwise wait for a writer. The type
    // is checked on the opened descriptor, so the file cannot be swapped after the check.
    const QByteArray native = QFile::encodeName(path);
    const UniqueFd fd(::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return {{}, system_error(errno)};
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return {{}, system_error(errno)};
    if (!S_ISREG(info.st_mode)) return {{}, NOT_A_FILE_ERROR};
    if (info.st_size > max_size) return {{}, too_large_error(max_size)};

    // Read up to one byte past the cap: a file that grew since fstat is caught too.
    QByteArray bytes;
    // The spare byte lets an unchanged file finish without growing the buffer: for 5000 bytes the
    // buffer has 5001, the first read may fill 5000, and the next still has room to ask for one
    // more and learn that the end is reached.
    bytes.resize(static_cast<qsizetype>(info.st_size) + 1);
    qsizetype got = 0;
    for (;;) {
        // A full buffer must grow before the next read, because a read of zero bytes returns 0 and
        // would pass for the end of the file. Past the check, got is at most max_size, so the new
        // size is always larger than the old one, yet never above max_size + 1.
        if (got == bytes.size()) {
            if (got > max_size) return {{}, too_large_error(max_size)};
            bytes.resize(std::min<qsizetype>(bytes.size() * 2, max_size + 1));
        }
        const ssize_t n =
            ::read(fd.get(), bytes.data() + got, static_cast<std::size_t>(bytes.size() - got));
        if (n < 0) {
            // A signal interrupted the call before any data arrived; nothing is lost by asking
            // again.
            if (errno == EINTR) continue;
            return {{}, system_error(errno)};
        }
        if (n == 0) break;
        got += n;
    }
    if (got > max_size) return {{}, too_large_error(max_size)};
    // Cuts off the unused rest of the buffer, which would otherwise be returned as part of the
    // log.
    bytes.truncate(got);
    return {bytes, {}};
#else
    const QFileInfo info(path);
    // A path that does not exist passes this test on purpose of the order: open() below then
    // reports it with the system's own text.
    if (info.exists() && !info.isFile()) return {{}, NOT_A_FILE_ERROR};
    if (info.size() > max_size) return {{}, too_large_error(max_size)};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {{}, file.errorString()};
    // One byte more than allowed is requested, so a file that grew after the size check is noticed
    // without reading all of it.
    QByteArray bytes = file.read(max_size + 1);
    if (file.error() != QFileDevice::NoError) return {{}, file.errorString()};
    if (bytes.size() > max_size) return {{}, too_large_error(max_size)};
    return {bytes, {}};
#endif
}

QString load_failed_message(const QString& error) {
    return QStringLiteral("Could not load log file\n") + error;
}

std::optional<QString> save_file(const QString& path,
                                 const std::function<bool(QIODevice&)>& write) {
    // QSaveFile writes to a temporary file and renames it on commit(), so a failed save leaves an
    // existing file as it was.
    QSaveFile file(path);
    // No QIODevice::Text: the bytes go out exactly as given on every platform.
    if (!file.open(QIODevice::WriteOnly)) return file.errorString();
    // Qt 6.4's commit() reports success when the data still buffered cannot all be written (a
    // full disk, a file-size limit), so the buffer is flushed and checked first.
    if (!write(file) || !file.flush()) {
        QString error = file.errorString();
        file.cancelWriting();
        // A writer can return false without the device having an error, so a general text stands
        // in when there is none.
        return error.isEmpty() ? QStringLiteral("Write failed") : error;
    }
    if (!file.commit()) return file.errorString();
    return std::nullopt;
}

std::optional<QString> save_bytes(const QString& path, QByteArrayView bytes) {
    return save_file(path, [bytes](QIODevice& out) {
        // A short write counts as a failure, not just a negative result.
        return out.write(bytes.data(), bytes.size()) == bytes.size();
    });
}

std::optional<QString> export_log_text(const QString& path, QByteArrayView log) {
    const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(log.data()),
                                             static_cast<std::size_t>(log.size()));
    return save_file(path, [data](QIODevice& out) {
        bool ok = true;
        // The callback has no way to stop the rendering, so after the first failed write the
        // remaining pieces are skipped and ok stays false.
        devlog::render_log(data, [&out, &ok](std::string_view piece) {
            const auto size = static_cast<qint64>(piece.size());
            if (ok) ok = out.write(piece.data(), size) == size;
        });
        return ok;
    });
}

namespace {

void append_csv_field(QByteArray& out, const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    // Only fields with a comma, a quote or a line break are quoted, and quotes inside are doubled:
    // a"b,c becomes "a""b,c".
    const bool quote =
        utf8.contains(',') || utf8.contains('"') || utf8.contains('\n') || utf8.contains('\r');
    if (!quote) {
        out += utf8;
        return;
    }
    out += '"';
    for (const char c : utf8) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

}  // namespace

bool write_csv(QIODevice& out, const QAbstractItemModel& model) {
    // Keeps memory use bounded for long tables. The size is checked after each full row, so the
    // buffer can exceed 1 MiB by up to one row.
    constexpr qsizetype FLUSH_AT = 1 << 20;
    const int columns = model.columnCount();
    QByteArray buffer;
    auto flush = [&out, &buffer] {
        const bool ok = out.write(buffer) == buffer.size();
        buffer.clear();
        return ok;
    };
    // Takes a function from column to text, so the header and the data rows share the same
    // separators and quoting.
    auto row = [&](auto&& cell) {
        for (int c = 0; c < columns; ++c) {
            if (c > 0) buffer += ',';
            append_csv_field(buffer, cell(c));
        }
        buffer += "\r\n";
    };
    row([&model](int c) { return model.headerData(c, Qt::Horizontal).toString(); });
    for (int r = 0; r < model.rowCount(); ++r) {
        row([&model, r](int c) { return model.data(model.index(r, c)).toString(); });
        if (buffer.size() >= FLUSH_AT && !flush()) return false;
    }
    // Writes what is left below the threshold; for a model without rows this is the header alone.
    return flush();
}

QString saved_message(const QString& path) {
    return QFileInfo(path).fileName() + QStringLiteral(" saved successfully");
}

QString save_failed_message(const QString& path, const QString& error) {
    return QStringLiteral("Saving ") + QFileInfo(path).fileName() + QStringLiteral(" failed:\n") +
           error;
}

LogFileLoader::LogFileLoader(QObject* parent) : QObject(parent) {}

LogFileLoader::~LogFileLoader() = default;

void LogFileLoader::load(const QString& path) {
    // Each load takes its own number. If load 1 finishes after load 2 was started, 1 no longer
    // equals _generation and its result is dropped, so an old file cannot replace the newer
    // choice.
    const std::uint64_t generation = ++_generation;
    ++_pending;
    auto* watcher = new QFutureWatcher<LogFileContents>(this);
    // Connected before setFuture() so that a read which finishes at once is not missed.
    connect(watcher, &QFutureWatcher<LogFileContents>::finished, this,
            [this, watcher, path, generation] {
                // Counted down before the generation check, so overtaken loads are counted off
                // too, and before the signals, so their receivers see the updated number.
                --_pending;
                const LogFileContents contents = watcher->result();
                watcher->deleteLater();
                if (generation != _generation) return;
                if (contents.ok()) {
                    emit loaded(path, contents.bytes);
                } else {
                    emit failed(path, contents.error);
                }
            });
    // The worker captures only a copy of the path, not this object, so the loader may be destroyed
    // during a read. The watcher is its child and goes with it, and the result is then discarded.
    watcher->setFuture(QtConcurrent::run([path] { return read_log_file(path); }));
}

}  // namespace tandrel::app
