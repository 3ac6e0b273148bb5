#include "app/background_processes/http_get.h"

#include "app/background_processes/server_settings.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <exception>
#include <memory>

namespace tandrel::app {
namespace {

std::runtime_error failure(const QString& text) {
    return std::runtime_error(text.toStdString());
}

bool same_origin(const QUrl& a, const QUrl& b) {
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
           a.port(a.scheme() == "https" ? 443 : 80) == b.port(b.scheme() == "https" ? 443 : 80);
}

// Strictly digits: a header like "12, 12" or "-1" is not a length we can count against.
std::optional<qint64> parse_content_length(const QNetworkReply& reply) {
    if (!reply.hasRawHeader("Content-Length")) return std::nullopt;
    const QByteArray raw = reply.rawHeader("Content-Length").trimmed();
    bool ok = !raw.isEmpty();
    for (char c : raw) ok = ok && c >= '0' && c <= '9';
    const qint64 value = ok ? raw.toLongLong(&ok) : 0;
    if (!ok)
        throw failure(QString("The server sent an unreadable content-length \"%1\"")
                          .arg(QString::fromLatin1(raw)));
    return value;
}

// One request/response exchange. Ends with the body delivered, a redirect target, or an error.
class Exchange {
  public:
    Exchange(QNetworkAccessManager& nam, const QNetworkRequest& request,
             const HttpGetOptions& options, const HttpGetHandlers& handlers)
        : _options(options), _handlers(handlers), _url(request.url()) {
        _reply.reset(nam.get(request));
        _reply->setReadBufferSize(READ_BUFFER_SIZE);
    }

    ~Exchange() {
        if (_reply && !_reply->isFinished()) {
            _reply->disconnect();
            _reply->abort();
        }
    }

    // Returns the redirect target, or an empty URL once the body was delivered.
    QUrl run() {
        QEventLoop loop;
        _loop = &loop;
        QTimer idle;
        idle.setSingleShot(true);
        idle.setInterval(_options.inactivity_timeout);
        QObject::connect(&idle, &QTimer::timeout, [this] {
            end_with(std::make_exception_ptr(failure(
                QString("No data from %1 for %2 s; the download was stopped. Check the network "
                        "connection and try again.")
                    .arg(_url.host())
                    .arg(_options.inactivity_timeout.count() / 1000.0))));
        });
        QTimer poll;
        poll.setInterval(STOP_POLL_INTERVAL);
        QObject::connect(&poll, &QTimer::timeout, [this] {
            if (stop_requested()) end_with(std::make_exception_ptr(Canceled()));
        });
        auto alive = [&idle] { idle.start(); };
        QNetworkReply* reply = _reply.get();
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
        idle.start();
        poll.start();
        if (stop_requested()) end_with(std::make_exception_ptr(Canceled()));
        if (!_done && reply->isFinished()) guarded([this] { on_finished(); });
        if (!_done) loop.exec();
        _loop = nullptr;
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
            end_with(std::current_exception());
        }
    }

    void end_with(std::exception_ptr error) {
        if (_done) return;
        _done = true;
        _error = error;
        if (!_reply->isFinished()) {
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
        if (status >= 300 && status < 400 && _reply->hasRawHeader("Location")) {
            const QByteArray location = _reply->rawHeader("Location");
            _redirect = _url.resolved(QUrl::fromEncoded(location));
            if (!_redirect.isValid())
                throw failure(QString("The server redirected to an unreadable address \"%1\"")
                                  .arg(QString::fromLatin1(location)));
            end_with(nullptr);
            return;
        }
        if (status >= 400 && status < 600)
            throw HttpStatusError(status, QString("HTTP status %1 from %2")
                                              .arg(status)
                                              .arg(_url.toDisplayString())
                                              .toStdString());
        // 204 has no body and 206 only part of one: neither is the whole file.
        if (status != 200)
            throw failure(QString("The server answered with the unexpected HTTP status %1 for %2")
                              .arg(status)
                              .arg(_url.toDisplayString()));
        _content_length = parse_content_length(*_reply);
        if (_content_length && *_content_length > _options.max_bytes) throw failure(too_large());
        if (_handlers.on_headers) _handlers.on_headers(_content_length);
    }

    void drain() {
        if (!_headers_seen) on_headers();
        if (_done || !_headers_seen) return;
        while (_reply->bytesAvailable() > 0) {
            if (stop_requested()) throw Canceled();
            const QByteArray chunk = _reply->read(CHUNK_SIZE);
            if (chunk.isEmpty()) break;
            _received += chunk.size();
            if (_received > _options.max_bytes) throw failure(too_large());
            if (_content_length && _received > *_content_length)
                throw failure(QString("The server sent more than the %1 bytes it announced")
                                  .arg(*_content_length));
            if (_handlers.on_chunk) _handlers.on_chunk(chunk);
        }
    }

    QString too_large() const {
        return QString(
                   "The file at %1 is larger than %2 bytes, more than any file this tool "
                   "downloads; the download was stopped. Check the server address.")
            .arg(_url.toDisplayString())
            .arg(_options.max_bytes);
    }

    void on_finished() {
        on_headers();
        if (_done) return;
        const auto error = _reply->error();
        if (!_headers_seen) throw failure(_reply->errorString());
        drain();
        if (_done) return;
        if (error != QNetworkReply::NoError) {
            if (_content_length)
                throw failure(QString("The download is incomplete: %1 of %2 bytes arrived (%3). "
                                      "Try again.")
                                  .arg(_received)
                                  .arg(*_content_length)
                                  .arg(_reply->errorString()));
            throw failure(QString("The download ended early after %1 bytes (%2). Try again.")
                              .arg(_received)
                              .arg(_reply->errorString()));
        }
        if (_content_length && _received != *_content_length)
            throw failure(QString("The download is incomplete: %1 of %2 bytes arrived. Try again.")
                              .arg(_received)
                              .arg(*_content_length));
        end_with(nullptr);
    }

    const HttpGetOptions& _options;
    const HttpGetHandlers& _handlers;
    QUrl _url;
    std::unique_ptr<QNetworkReply> _reply;
    QEventLoop* _loop = nullptr;
    bool _done = false;
    bool _headers_seen = false;
    std::exception_ptr _error;
    QUrl _redirect;
    std::optional<qint64> _content_length;
    qint64 _received = 0;
};

}  // namespace

bool is_web_url(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == "http" || scheme == "https") && !url.host().isEmpty();
}

bool is_allowed_web_url(const QUrl& url) {
    if (!is_web_url(url)) return false;
    return url.scheme().toLower() == "https" || is_loopback_host(url.host());
}

void http_get(const HttpGetOptions& options, const HttpGetHandlers& handlers) {
    if (!is_web_url(options.url))
        throw failure(QString("Only http and https addresses can be downloaded, not \"%1\"")
                          .arg(options.url.toDisplayString()));
    if (!is_allowed_web_url(options.url))
        throw failure(QString("The address %1 uses plain http to another computer; only https is "
                              "allowed except for this computer")
                          .arg(options.url.toDisplayString()));
    QNetworkAccessManager nam;
    nam.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QUrl url = options.url;
    bool on_origin = true;
    for (int redirects = 0;; ++redirects) {
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                             QNetworkRequest::ManualRedirectPolicy);
        request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                             QNetworkRequest::AlwaysNetwork);
        request.setRawHeader("Accept-Encoding", "identity");
        on_origin = on_origin && same_origin(url, options.url);
        if (on_origin && !options.authorization.isEmpty())
            request.setRawHeader("Authorization", options.authorization);
        Exchange exchange(nam, request, options, handlers);
        const QUrl next = exchange.run();
        if (next.isEmpty()) return;
        if (redirects + 1 > MAX_REDIRECTS)
            throw failure(
                QString("Too many redirects starting at %1").arg(options.url.toDisplayString()));
        if (!is_web_url(next))
            throw failure(QString("The server redirected the download to \"%1\", which is not an "
                                  "http or https address")
                              .arg(next.toDisplayString()));
        if (url.scheme().toLower() == "https" && next.scheme().toLower() == "http")
            throw failure(QString("The server redirected the download from https to plain http "
                                  "(%1); refused")
                              .arg(next.toDisplayString()));
        if (!is_allowed_web_url(next))
            throw failure(QString("The server redirected the download to plain http on another "
                                  "computer (%1); refused. Only https is allowed except for this "
                                  "computer")
                              .arg(next.toDisplayString()));
        url = next;
    }
}

}  // namespace tandrel::app
