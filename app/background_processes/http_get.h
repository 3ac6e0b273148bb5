#pragma once
// One blocking HTTP(S) GET on the calling thread, shared by the download worker and the release
// service calls. It follows redirects by hand so a credential never leaves its origin, asks for
// the body as stored (no compression) so byte counts are the file's, treats a body cut short as
// an error, ends a stalled transfer after an inactivity time-out and notices a stop request
// within a fraction of a second even while no data arrives.
#include <QByteArray>
#include <QString>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>

namespace tandrel::app {

// Longest wait for any sign of life from the server before a transfer counts as stalled.
inline constexpr std::chrono::milliseconds INACTIVITY_TIMEOUT{30000};
// How often a transfer looks at its stop request; keeps cancel latency well under 0.5 s.
inline constexpr std::chrono::milliseconds STOP_POLL_INTERVAL{100};
inline constexpr int MAX_REDIRECTS = 10;
// Largest piece handed to the chunk callback, and the network read-ahead allowed per transfer.
inline constexpr qint64 CHUNK_SIZE = 64 * 1024;
inline constexpr qint64 READ_BUFFER_SIZE = 256 * 1024;
// Largest body a download may have, announced or not: the files fetched here are small, and a
// server streaming for ever must not fill the disk.
inline constexpr qint64 MAX_DOWNLOAD_BYTES = 64 * 1024 * 1024;

// The server answered 400 to 599.
class HttpStatusError : public std::runtime_error {
  public:
    HttpStatusError(int status, const std::string& what)
        : std::runtime_error(what), _status(status) {}
    int status() const { return _status; }

  private:
    int _status;
};

// The caller's stop request ended the transfer.
class Canceled : public std::runtime_error {
  public:
    Canceled() : std::runtime_error("cancelled") {}
};

struct HttpGetOptions {
    QUrl url;
    // Sent as the "Authorization" header, only while the request stays on the origin of `url`.
    QByteArray authorization;
    // Polled every STOP_POLL_INTERVAL and before each chunk; may be null.
    const std::atomic_bool* stop = nullptr;
    std::chrono::milliseconds inactivity_timeout = INACTIVITY_TIMEOUT;
    qint64 max_bytes = MAX_DOWNLOAD_BYTES;
};

struct HttpGetHandlers {
    // Once, when a 2xx response's headers arrived: its content length, if it gave one.
    std::function<void(std::optional<qint64>)> on_headers;
    // For every piece of the body, in order. May throw to end the transfer with that error.
    std::function<void(const QByteArray&)> on_chunk;
};

// True for http and https addresses with a host.
bool is_web_url(const QUrl& url);
// True for https addresses, and for plain http ones only when they name this computer.
bool is_allowed_web_url(const QUrl& url);

// Runs the GET to its end. Returns when the whole body was delivered with status 200. Throws
// HttpStatusError for 400-599, Canceled after a stop request, std::runtime_error with a
// user-facing text otherwise (an address or redirect that is not https or plain http to this
// computer, no connection, time-out, body cut short or larger than `max_bytes`, any other status,
// or a handler's error).
void http_get(const HttpGetOptions& options, const HttpGetHandlers& handlers);

}  // namespace tandrel::app
