#pragma once
// One blocking HTTP(S) GET on the calling thread, shared by the download worker and the release
// service calls: the HTTP client with the download rules (https, or plain http only to this
// computer, on every hop; the credential only on its origin; the body as stored, so byte counts
// are the file's; only a whole 200 answer is a file), and the download's error texts.
#include <QByteArray>
#include <QString>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>

#include "net/limits.h"
#include "net/url_rules.h"

namespace tandrel::app {

inline constexpr std::chrono::milliseconds INACTIVITY_TIMEOUT = net::DOWNLOAD_INACTIVITY_TIMEOUT;
inline constexpr std::chrono::milliseconds STOP_POLL_INTERVAL = net::STOP_POLL_INTERVAL;
inline constexpr int MAX_REDIRECTS = net::MAX_DOWNLOAD_REDIRECTS;
inline constexpr qint64 MAX_DOWNLOAD_BYTES = net::MAX_DOWNLOAD_BYTES;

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

using net::is_allowed_web_url;
using net::is_web_url;

// Runs the GET to its end. Returns when the whole body was delivered with status 200. Throws
// HttpStatusError for 400-599, Canceled after a stop request, std::runtime_error with a
// user-facing text otherwise (an address or redirect that is not https or plain http to this
// computer, no connection, time-out, body cut short or larger than `max_bytes`, any other status,
// or a handler's error).
void http_get(const HttpGetOptions& options, const HttpGetHandlers& handlers);

}  // namespace tandrel::app
