/*
 * Runs an HTTP request to its end on the calling thread by wrapping Qt's asynchronous reply in a
 * local event loop. HttpClient::send checks each address and makes one Exchange per hop, passing
 * the same result and deadline along, so a redirect gains no extra time. Within an Exchange the
 * reply's signals lead through on_headers, drain and on_finished, while timers watch for silence,
 * the deadline and the stop flag. Whichever ends the exchange first sets _done, and everything
 * after that is ignored.
 */
#include "net/http_client.h"

#include "net/limits.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <exception>

namespace tandrel::net {
namespace {

// A missing port counts as the scheme's default, so an https address without a port matches the
// same host with port 443.
bool same_origin(const QUrl& a, const QUrl& b) {
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
           a.port(a.scheme() == "https" ? 443 : 80) == b.port(b.scheme() == "https" ? 443 : 80);
}

// Strictly digits: a header like "12, 12" or "-1" is not a length we can count against.
std::optional<qint64> parse_length(const QByteArray& raw, bool* ok) {
    *ok = !raw.isEmpty();
    for (char c : raw) *ok = *ok && c >= '0' && c <= '9';
    // toLongLong clears *ok on overflow, so a digit string too large for 64 bits is rejected as
    // well.
    const qint64 value = *ok ? raw.toLongLong(ok) : 0;
    return *ok ? std::optional<qint64>(value) : std::nullopt;
}

// Qt also reports an error for every answer of status 400 or above; those are answers, not
// failures of the transfer.
bool transfer_failed(QNetworkReply::NetworkError error, int status) {
    // A body cut off under a status of 400 or above passes here; the length check in on_finished
    // still catches it if a length was announced.
    if (error == QNetworkReply::NoError || status >= 400) return false;
    // Below 300 any error is a failed transfer. For a 3xx only the codes Qt numbers below
    // ContentAccessDenied, the network and proxy errors, count.
    return status < 300 || error < QNetworkReply::ContentAccessDenied;
}

// One request/response exchange: ends with the answer taken, a redirect target, or a failure.
class Exchange {
  public:
    // Options, handlers, deadline and result are held by reference and must outlive the exchange;
    // send() owns or receives them all for longer than that.
    Exchange(QNetworkAccessManager& manager, const HttpRequest& request, const QUrl& url,
             bool on_origin, const HttpOptions& options, const HttpHandlers& handlers,
             const QDeadlineTimer& deadline, HttpResult& result)
        : _options(options),
          _handlers(handlers),
          _deadline(deadline),
          _result(result),
          // A POST body may hold a password: it goes to the address asked and nowhere else.
          _follow_redirects(options.max_redirects > 0 && request.method == Method::GET) {
        QNetworkRequest qrequest(url);
        // Qt must not follow redirects itself, or a request would go out before check_url has seen
        // the target.
        qrequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                              QNetworkRequest::ManualRedirectPolicy);
        qrequest.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                              QNetworkRequest::AlwaysNetwork);
        for (const auto& [name, value] : request.headers) qrequest.setRawHeader(name, value);
        // Set after the common headers, so an origin header replaces a common one of the same
        // name.
        if (on_origin)
            for (const auto& [name, value] : request.origin_headers)
                qrequest.setRawHeader(name, value);
        _reply.reset(request.method == Method::POST ? manager.post(qrequest, request.body)
                                                    : manager.get(qrequest));
        // Qt stops reading from the socket while this much lies unread, so the cap in drain()
        // takes effect before much more has been fetched.
        _reply->setReadBufferSize(READ_BUFFER_BYTES);
    }

    ~Exchange() {
        if (_reply && !_reply->isFinished()) {
            // abort() emits finished at once; disconnecting first keeps that signal from reaching
            // a half-destroyed object.
            _reply->disconnect();
            _reply->abort();
        }
    }

    // The redirect target, or an empty URL once the exchange ended (see the result).
    QUrl run() {
        QEventLoop loop;
        _loop = &loop;
        QTimer idle;
        idle.setSingleShot(true);
        if (_options.inactivity_timeout.count() > 0) {
            idle.setInterval(_options.inactivity_timeout);
            QObject::connect(&idle, &QTimer::timeout, [this] { end(HttpOutcome::STALLED); });
        }
        QTimer overall;
        overall.setSingleShot(true);
        QObject::connect(&overall, &QTimer::timeout, [this] { end(HttpOutcome::TIMED_OUT); });
        QTimer poll;
        poll.setInterval(STOP_POLL_INTERVAL);
        QObject::connect(&poll, &QTimer::timeout, [this] {
            if (stop_requested()) end(HttpOutcome::STOPPED);
        });
        const bool watch_idle = _options.inactivity_timeout.count() > 0;
        // Starting a running timer restarts it, so each sign of life grants the full inactivity
        // time again.
        auto alive = [&idle, watch_idle] {
            if (watch_idle) idle.start();
        };
        QNetworkReply* reply = _reply.get();
        // The loop is the context object of these connections, so they end with it and no slot can
        // run after run() returns.
        QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, [this, alive] {
            alive();
            guarded([this] { on_headers(); });
        });
        QObject::connect(reply, &QNetworkReply::readyRead, &loop, [this, alive] {
            alive();
            guarded([this] { drain(); });
        });
        QObject::connect(reply, &QNetworkReply::downloadProgress, &loop, alive);
        QObject::connect(reply, &QNetworkReply::uploadProgress, &loop, alive);
        QObject::connect(reply, &QNetworkReply::finished, &loop,
                         [this] { guarded([this] { on_finished(); }); });
        alive();
        // The deadline covers all hops: with 30 s allowed and 12 s spent on the first, the timer
        // here gets 18 s.
        if (_deadline.hasExpired())
            end(HttpOutcome::TIMED_OUT);
        else if (!_deadline.isForever())
            overall.start(std::chrono::milliseconds(_deadline.remainingTime()));
        poll.start();
        if (stop_requested()) end(HttpOutcome::STOPPED);
        // A reply that finished before the connections were made will not signal again, so it is
        // handled here instead of waiting in the loop.
        if (!_done && reply->isFinished()) guarded([this] { on_finished(); });
        // A quit() before exec() has no effect, so the loop must not start once _done is set.
        if (!_done) loop.exec();
        _loop = nullptr;
        // An exception from a handler must not pass through Qt's event loop; guarded() stores it
        // and it is thrown again only here.
        if (_error) std::rethrow_exception(_error);
        return _redirect;
    }

  private:
    bool stop_requested() const { return _options.stop && _options.stop->load(); }

    template <typename F>
    void guarded(F f) {
        if (_done) return;
        try {
            f();
        } catch (...) {
            _error = std::current_exception();
            end(HttpOutcome::NETWORK_ERROR);
        }
    }

    void end(HttpOutcome outcome, const QString& detail = {}) {
        // The first outcome stands: a time-out that fires after the answer is complete changes
        // nothing.
        if (_done) return;
        _done = true;
        _result.outcome = outcome;
        if (!detail.isEmpty()) _result.detail = detail;
        if (!_reply->isFinished()) {
            // Without this, abort() would call on_finished from inside end().
            _reply->disconnect();
            _reply->abort();
        }
        if (_loop) _loop->quit();
    }

    void on_headers() {
        if (_headers_seen) return;
        const QVariant status_attribute =
            _reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status_attribute.isValid()) return;  // no response yet (or none at all)
        _headers_seen = true;
        const int status = status_attribute.toInt();
        _result.status = status;
        if (_follow_redirects && status >= 300 && status < 400 &&
            _reply->hasRawHeader("Location")) {
            const QByteArray location = _reply->rawHeader("Location");
            // A relative target is resolved against the address that answered, so "/b" stays on
            // the same host.
            _redirect = _result.url.resolved(QUrl::fromEncoded(location));
            if (!_redirect.isValid()) {
                _redirect = QUrl();
                end(HttpOutcome::BAD_REDIRECT, QString::fromLatin1(location));
                return;
            }
            // end() is not used because a redirect is no outcome yet; send() decides whether to
            // follow it. The body of the 3xx answer is dropped.
            _done = true;
            _reply->disconnect();
            _reply->abort();
            if (_loop) _loop->quit();
            return;
        }
        if (_handlers.on_status) _handlers.on_status(status, _result.url);
        if (_reply->hasRawHeader("Content-Length")) {
            const QByteArray raw = _reply->rawHeader("Content-Length").trimmed();
            bool ok = false;
            _result.content_length = parse_length(raw, &ok);
            if (!ok) return end(HttpOutcome::BAD_LENGTH, QString::fromLatin1(raw));
        }
        // Done before the length may be reset below, so a packed body already over the cap is
        // refused without reading it.
        if (_result.content_length && *_result.content_length > _options.max_bytes)
            return end(HttpOutcome::TOO_LARGE);
        // Qt unpacks a compressed body: the announced length counts the packed bytes, so only
        // the bytes read can be counted, against the cap.
        const QByteArray encoding = _reply->rawHeader("Content-Encoding").trimmed().toLower();
        if (!encoding.isEmpty() && encoding != "identity") _result.content_length.reset();
        if (_handlers.on_length) _handlers.on_length(_result.content_length);
    }

    void drain() {
        // The caps need the headers, so they are handled first if body data is seen before them.
        if (!_headers_seen) on_headers();
        if (_done || !_headers_seen) return;
        while (_reply->bytesAvailable() > 0) {
            if (stop_requested()) return end(HttpOutcome::STOPPED);
            const QByteArray piece = _reply->read(READ_CHUNK_BYTES);
            if (piece.isEmpty()) break;
            _result.received += piece.size();
            // Counted before the piece is handed on, so on_chunk is not given bytes beyond the
            // cap.
            if (_result.received > _options.max_bytes) return end(HttpOutcome::TOO_LARGE);
            if (_result.content_length && _result.received > *_result.content_length)
                return end(HttpOutcome::OVERLONG);
            if (_handlers.on_chunk)
                _handlers.on_chunk(piece);
            else
                _result.body += piece;
        }
    }

    void on_finished() {
        on_headers();
        if (_done) return;
        const auto error = _reply->error();
        if (!_headers_seen) return end(HttpOutcome::NETWORK_ERROR, _reply->errorString());
        // Bytes may still be waiting in the buffer when the reply finishes; the length can be
        // judged only after they are read.
        drain();
        if (_done) return;
        if (transfer_failed(error, _result.status))
            return end(HttpOutcome::CUT_SHORT, _reply->errorString());
        // With 100 bytes announced and 60 received the answer is cut short; a surplus has already
        // ended as OVERLONG in drain().
        if (_result.content_length && _result.received != *_result.content_length)
            return end(HttpOutcome::CUT_SHORT);
        end(HttpOutcome::COMPLETE);
    }

    const HttpOptions& _options;
    const HttpHandlers& _handlers;
    const QDeadlineTimer& _deadline;
    HttpResult& _result;
    const bool _follow_redirects;
    std::unique_ptr<QNetworkReply> _reply;
    QEventLoop* _loop = nullptr;
    bool _done = false;
    bool _headers_seen = false;
    std::exception_ptr _error;
    // Stays empty unless a valid target was found; run() returns it, and an empty URL tells send()
    // that the result is final.
    QUrl _redirect;
};

}  // namespace

HttpClient::HttpClient() : _manager(std::make_unique<QNetworkAccessManager>()) {
    _manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

HttpClient::~HttpClient() = default;

HttpResult HttpClient::send(const HttpRequest& request, const HttpOptions& options,
                            const HttpHandlers& handlers) {
    HttpResult result;
    result.url = request.url;
    const QDeadlineTimer deadline = options.deadline.count() > 0
                                        ? QDeadlineTimer(options.deadline)
                                        : QDeadlineTimer(QDeadlineTimer::Forever);
    const auto refuse = [&result](const QUrl& url) {
        // result.url keeps the address asked last, while refused_url names the one that was not
        // asked.
        result.outcome = HttpOutcome::REFUSED_URL;
        result.refused_url = url;
        return result;
    };
    if (options.check_url && !options.check_url(QUrl(), request.url)) return refuse(request.url);
    bool on_origin = true;
    for (int redirects = 0;; ++redirects) {
        if (options.stop && options.stop->load()) {
            result.outcome = HttpOutcome::STOPPED;
            return result;
        }
        // Once false it stays false: a chain that leaves the origin and comes back does not get
        // the origin headers again.
        on_origin = on_origin && same_origin(result.url, request.url);
        Exchange exchange(*_manager, request, result.url, on_origin, options, handlers, deadline,
                          result);
        const QUrl next = exchange.run();
        if (next.isEmpty()) return result;
        // With max_redirects at 2, the targets found in rounds 0 and 1 are followed and one found
        // in round 2 ends the request.
        if (redirects + 1 > options.max_redirects) {
            result.outcome = HttpOutcome::TOO_MANY_REDIRECTS;
            return result;
        }
        if (options.check_url && !options.check_url(result.url, next)) return refuse(next);
        result.url = next;
        // Clears the 3xx status, so a failure on the next hop is not reported with the status of
        // the previous one.
        result.status = 0;
    }
}

}  // namespace tandrel::net
