#pragma once
// The one blocking HTTP(S) client of the Qt programs. A request runs to its end on the calling
// thread, which needs no event loop of its own. Redirects are followed by hand, each address is
// checked before anything is sent to it, the answer is read in bounded pieces and counted against
// a cap, and a stop flag is noticed within a fraction of a second even while no data arrives. The
// result says which way the request ended so that every caller can keep its own wording.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace tandrel::net {

enum class Method { GET, POST };

using Headers = QList<QPair<QByteArray, QByteArray>>;

struct HttpRequest {
    QUrl url;
    Method method = Method::GET;
    QByteArray body;  // sent with POST
    Headers headers;
    // Sent only while the request stays on the origin (scheme, host, port) of `url`: a credential
    // never follows a redirect to another server.
    Headers origin_headers;
};

struct HttpOptions {
    // The whole request, redirects and answer included; zero for none.
    std::chrono::milliseconds deadline{0};
    // Longest silence from the server before the request counts as stalled; zero for none.
    std::chrono::milliseconds inactivity_timeout{0};
    // Largest answer body, checked on the announced length and again while reading.
    qint64 max_bytes = 0;
    // Redirects followed (GET only); with none, and for POST, a 3xx answer is returned like any
    // other.
    int max_redirects = 0;
    // Asked before anything is sent: for the first address (with an empty `from`) and for every
    // redirect target. False ends the request with REFUSED_URL.
    std::function<bool(const QUrl& from, const QUrl& to)> check_url;
    // Polled every STOP_POLL_INTERVAL and before each piece of the body; may be null.
    const std::atomic_bool* stop = nullptr;
};

// Each handler may throw: the request is abandoned and send() rethrows that exception.
struct HttpHandlers {
    // Once, when the final answer's status is known (redirects followed already), with the
    // address that answered.
    std::function<void(int status, const QUrl& url)> on_status;
    // Once, after on_status, with the length the answer announced, if any.
    std::function<void(std::optional<qint64> length)> on_length;
    // Every piece of the body in order. Without it the body is collected in HttpResult::body.
    std::function<void(const QByteArray& piece)> on_chunk;
};

enum class HttpOutcome {
    COMPLETE,            // the whole answer arrived; any status
    STOPPED,             // the stop flag was set
    TIMED_OUT,           // the deadline passed
    STALLED,             // no sign of life within the inactivity time-out
    TOO_LARGE,           // more than max_bytes announced or received
    REFUSED_URL,         // check_url refused `refused_url`
    BAD_REDIRECT,        // a Location that is no address (in `detail`)
    TOO_MANY_REDIRECTS,  // more than max_redirects
    BAD_LENGTH,          // a Content-Length that is not a plain number (in `detail`)
    OVERLONG,            // more body than the announced length
    CUT_SHORT,           // the answer began but did not end properly (Qt's text in `detail`)
    NETWORK_ERROR,       // no answer at all (Qt's text in `detail`)
};

struct HttpResult {
    HttpOutcome outcome = HttpOutcome::NETWORK_ERROR;
    QUrl url;          // the address asked last
    QUrl refused_url;  // REFUSED_URL: the address check_url refused
    int status = 0;    // 0 until an answer arrived
    std::optional<qint64> content_length;
    qint64 received = 0;
    QByteArray body;  // only without an on_chunk handler
    QString detail;
    bool complete() const { return outcome == HttpOutcome::COMPLETE; }
};

class HttpClient {
  public:
    // Use the client on the thread that made it.
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpResult send(const HttpRequest& request, const HttpOptions& options,
                    const HttpHandlers& handlers = {});

  private:
    std::unique_ptr<QNetworkAccessManager> _manager;
};

}  // namespace tandrel::net
