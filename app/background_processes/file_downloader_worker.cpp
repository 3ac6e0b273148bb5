/*
 * Fetches one address into a destination file on its own thread and reports progress, completion
 * or an error text through signals. run() calls download() and turns the exceptions it catches
 * into log lines and signals. When there is a token provider, download() first resolves the file
 * key to an address; it then streams the body into a PartFile and commits that once the transfer
 * has returned normally. One stop flag is handed to the token provider, the address lookup and the
 * transfer.
 */
#include "app/background_processes/file_downloader_worker.h"

#include "app/background_processes/part_file.h"
#include "app/background_processes/release.h"
#include "app/background_processes/server_settings.h"
#include "common/logging.h"

namespace tandrel::app {

// A fixed token becomes a provider that ignores the stop flag. Without a token the provider is
// empty, and download() then uses the address as given.
FileDownloaderWorker::FileDownloaderWorker(QObject* parent, const QString& fileURL,
                                           const QString& destination, std::optional<QString> token)
    : FileDownloaderWorker(
          parent, fileURL, destination,
          token ? IdTokenProvider([t = *token](const std::atomic_bool*) { return t; })
                : IdTokenProvider{}) {}

FileDownloaderWorker::FileDownloaderWorker(QObject* parent, const QString& fileURL,
                                           const QString& destination,
                                           IdTokenProvider token_provider)
    : QThread(parent),
      _fileURL(fileURL),
      _destination(destination),
      _token(std::move(token_provider)) {
    // An address error is only noted here; download() throws it later, so that it reaches the user
    // through raisedError like other failures.
    if (_token) {
        const ServerAddress base = server_address(RELEASE_SERVICE_KEY, RELEASE_SERVICE_DEFAULT);
        _release_base = base.url;
        _release_base_error = base.error;
    }
}

void FileDownloaderWorker::cancel_download() {
    stop.store(true);
}

void FileDownloaderWorker::run() {
    try {
        download();
    } catch (const Canceled&) {
        // The part file is gone already; a cancel reports nothing but `finished`.
    } catch (const HttpStatusError& e) {
        logging::get("FileDownloaderWorker")
            ->warn("{} -> {}: {}", _fileURL.toStdString(), _destination.toStdString(), e.what());
        // Statuses below 500 share one text, so a 403 reads the same as a 404; the log line keeps
        // the exception's own message.
        emit raisedError(e.status() >= 500 ? SERVER_ERROR_TEXT : NOT_FOUND_TEXT);
    } catch (const std::exception& e) {
        logging::get("FileDownloaderWorker")
            ->warn("{} -> {}: {}", _fileURL.toStdString(), _destination.toStdString(), e.what());
        emit raisedError(QString::fromStdString(e.what()));
    }
}

void FileDownloaderWorker::download() {
    if (_token) {
        if (!_release_base_error.isEmpty())
            throw std::runtime_error(_release_base_error.toStdString());
        QString token;
        try {
            token = _token(&stop);
        } catch (const std::exception&) {
            // A provider that fails after a cancel was most likely interrupted by it, so this
            // counts as a cancel and shows no error.
            if (stop.load()) throw Canceled();
            throw;
        }
        _fileURL = get_download_url(_release_base, token, _fileURL, &stop, _inactivity_timeout)
                       .toString(QUrl::FullyEncoded);
    }
    PartFile part(_destination);
    if (stop.load()) throw Canceled();
    // Stays in use when no length is announced: 66457 bytes then report 0.5, and a body longer
    // than the fallback reports more than 1.0.
    qint64 total = FALLBACK_TOTAL_BYTES;
    qint64 written = 0;
    HttpGetOptions options{
        QUrl(_fileURL, QUrl::StrictMode), {}, &stop, _inactivity_timeout, _max_bytes};
    http_get(options, {[&total](std::optional<qint64> length) {
                           if (length) total = *length;
                       },
                       [&](const QByteArray& chunk) {
                           part.write(chunk);
                           written += chunk.size();
                           // An announced length of 0 has no fraction to report until it is
                           // complete.
                           emit progress(total > 0 ? double(written) / double(total) : 1.0);
                       }});
    // Reached only when http_get() returned, since it throws for incomplete or refused transfers.
    part.commit();
    emit completed();
}

}  // namespace tandrel::app
