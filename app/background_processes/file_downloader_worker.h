#pragma once
// Downloads one file on a thread of its own so the window stays responsive behind a progress
// dialog. With a sign-in token the address is a release-service file key that is resolved first.
#include <QObject>
#include <QString>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

#include "app/background_processes/http_get.h"

namespace tandrel::app {

// Expected size when the server gives no content length: the usual network-information file.
inline constexpr qint64 FALLBACK_TOTAL_BYTES = 132914;
inline constexpr const char* SERVER_ERROR_TEXT = "500: Server error";
inline constexpr const char* NOT_FOUND_TEXT = "400: File does not exist";

// Gives the current sign-in ID token; called on the download thread with the worker's stop flag,
// which ends a sign-in under way. May throw.
using IdTokenProvider = std::function<QString(const std::atomic_bool* stop)>;

class FileDownloaderWorker : public QThread {
    Q_OBJECT
  public:
    FileDownloaderWorker(QObject* parent, const QString& fileURL, const QString& destination,
                         std::optional<QString> token = std::nullopt);
    FileDownloaderWorker(QObject* parent, const QString& fileURL, const QString& destination,
                         IdTokenProvider token_provider);

    // For callers (and tests) that need a shorter stall limit than INACTIVITY_TIMEOUT.
    void set_inactivity_timeout(std::chrono::milliseconds timeout) {
        _inactivity_timeout = timeout;
    }

    // For tests: a smaller limit than MAX_DOWNLOAD_BYTES.
    void set_size_limit(qint64 bytes) { _max_bytes = bytes; }

    bool stop_requested() const { return stop.load(); }

  signals:
    void progress(double fraction);
    void raisedError(const QString& message);
    void completed();

  public slots:
    // Safe from any thread; the transfer notices it within STOP_POLL_INTERVAL.
    void cancel_download();

  protected:
    void run() override;

  private:
    void download();

    QString _fileURL;
    QString _destination;
    IdTokenProvider _token;
    // Read on the GUI thread at construction: settings belong to that thread.
    QUrl _release_base;
    QString _release_base_error;
    std::chrono::milliseconds _inactivity_timeout = INACTIVITY_TIMEOUT;
    qint64 _max_bytes = MAX_DOWNLOAD_BYTES;
    std::atomic_bool stop{false};
};

}  // namespace tandrel::app
