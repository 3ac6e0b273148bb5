#pragma once
// An HTTP/1.1 server for tests, on 127.0.0.1 and its own thread, that answers each path with a
// script: a status, headers, a body that can be cut short, stalled or held back until released.
// It logs every request with its headers. With a certificate it speaks HTTPS (QSslServer).
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QThread>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tandrel::test {

struct Route {
    static Route ok(QByteArray body) { return answer(200, std::move(body)); }
    static Route answer(int status, QByteArray body = {}) {
        Route r;
        r.status = status;
        r.body = std::move(body);
        return r;
    }
    static Route redirect(int status, QByteArray location) {
        Route r = answer(status);
        r.headers.append({"Location", std::move(location)});
        return r;
    }
    // Variations, each on a copy.
    Route without_length() const {
        return with([](Route& r) { r.send_length = false; });
    }
    Route announcing(QByteArray length) const {
        return with([&](Route& r) { r.announced_length = length; });
    }
    // Sends `n` body bytes and closes (a body cut short).
    Route truncated_at(qint64 n) const {
        return with([&](Route& r) { r.send_first = n; });
    }
    Route stalled_after(qint64 n) const {
        return with([&](Route& r) {
            r.send_first = n;
            r.stall = true;
        });
    }
    Route held_after(qint64 n) const {
        return with([&](Route& r) {
            r.send_first = n;
            r.hold = true;
        });
    }
    Route silent_reply() const {
        return with([](Route& r) { r.silent = true; });
    }

    int status = 200;
    QByteArray body;
    // Content-Length header: the body's size unless `announced_length` overrides it; none when
    // `send_length` is false (the end of the body is then the end of the connection).
    bool send_length = true;
    std::optional<QByteArray> announced_length;
    QList<QPair<QByteArray, QByteArray>> headers;
    // Body bytes sent at once; the rest waits for release() (hold) or never comes (stall).
    // Negative: the whole body.
    qint64 send_first = -1;
    bool hold = false;
    bool stall = false;
    // After the body (or its first part, when neither hold nor stall), close the connection.
    bool close = true;
    // Send no response at all and keep the connection open.
    bool silent = false;

  private:
    template <typename F>
    Route with(F change) const {
        Route copy = *this;
        change(copy);
        return copy;
    }
};

struct LoggedRequest {
    QByteArray method;
    QByteArray target;
    QMap<QByteArray, QByteArray> headers;  // names in lower case
    bool has(const QByteArray& name) const { return headers.contains(name); }
};

class ServerCore;

class ScriptedHttpServer {
  public:
    // Plain HTTP; with a certificate and key, HTTPS.
    ScriptedHttpServer();
    ScriptedHttpServer(const QSslCertificate& certificate, const QSslKey& key);
    ~ScriptedHttpServer();
    ScriptedHttpServer(const ScriptedHttpServer&) = delete;
    ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

    void route(const QByteArray& path, Route route);
    quint16 port() const { return _port; }
    // "http://127.0.0.1:PORT" (or https).
    QString base() const;
    QString url(const QString& path) const { return base() + path; }

    std::vector<LoggedRequest> requests() const;
    std::vector<LoggedRequest> requests_for(const QByteArray& target) const;
    // Waits until at least `count` requests arrived.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
    // Sends the rest of every held body and closes those connections.
    void release();

  private:
    void start(const QSslCertificate* certificate, const QSslKey* key);

    QThread _thread;
    ServerCore* _core = nullptr;
    quint16 _port = 0;
    bool _tls = false;
};

// A self-signed certificate for 127.0.0.1 made with `openssl req -x509`.
struct TestCertificate {
    QSslCertificate certificate;
    QSslKey key;
};
TestCertificate make_test_certificate(const QString& folder);
// Makes `certificate` the only trusted authority for TLS in this process.
void trust_only(const QSslCertificate& certificate);

// A port on 127.0.0.1 where nothing listens (bound, then closed).
quint16 unused_port();

}  // namespace tandrel::test
