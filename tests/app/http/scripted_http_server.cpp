/*
 * Answers HTTP requests on a thread of its own with replies scripted per path, and logs what was
 * asked, so a test can make a client meet errors, short bodies, stalls and silence. The public
 * object lives on the test's thread and hands socket work to a core object on the server thread
 * through blocking calls. The log and the routes are shared under one mutex, and a condition
 * variable wakes tests that wait for requests. The last functions make a throwaway TLS
 * certificate, make it the sole trusted one and find a free port.
 */
#include "tests/app/http/scripted_http_server.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QMetaObject>
#include <QPointer>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

#include <condition_variable>
#include <stdexcept>

namespace tandrel::test {

class ServerCore : public QObject {
  public:
    // Guards log and routes, which both threads use; the sockets and _held need no lock because
    // only the server thread touches them.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<LoggedRequest> log;
    QMap<QByteArray, Route> routes;

    // Must run on the server thread, since the server object and its sockets belong to the thread
    // that creates them. A null certificate means plain HTTP.
    quint16 listen(const QSslCertificate* certificate, const QSslKey* key) {
        if (certificate) {
            auto* ssl = new QSslServer(this);
            QSslConfiguration config = QSslConfiguration::defaultConfiguration();
            config.setLocalCertificate(*certificate);
            config.setPrivateKey(*key);
            config.setPeerVerifyMode(QSslSocket::VerifyNone);
            ssl->setSslConfiguration(config);
            _server = ssl;
        } else {
            _server = new QTcpServer(this);
        }
        // This signal comes once a connection is queued, which for TLS is after the handshake. The
        // loop drains the queue in case several are waiting.
        connect(_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket* socket = _server->nextPendingConnection()) accept(socket);
        });
        if (!_server->listen(QHostAddress::LocalHost, 0))
            throw std::runtime_error("test server cannot listen");
        return _server->serverPort();
    }

    void release_held() {
        for (const auto& [socket, rest] : _held) {
            // The QPointer turns null when a client has hung up and its socket was deleted, so
            // that entry is skipped.
            if (!socket) continue;
            socket->write(rest);
            close_after_write(socket);
        }
        _held.clear();
    }

  private:
    void accept(QTcpSocket* socket) {
        // Reparenting from the listening server to this object ties the socket's life to the core,
        // which deletes any still open.
        socket->setParent(this);
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            *buffer += socket->readAll();
            // A request head can arrive in pieces, so bytes gather until the blank line. Then
            // reading stops: each connection gets one answer, and a request body is not looked at.
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0) return;
            const QByteArray head = buffer->left(end);
            buffer->clear();
            disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
            answer(socket, parse(head));
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

    static LoggedRequest parse(const QByteArray& head) {
        LoggedRequest request;
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        // Header names are stored in lower case, so look them up that way: "Range: bytes=5-"
        // becomes "range" with "bytes=5-". Splitting at the first colon keeps later ones in the
        // value, and trimming removes the carriage return.
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon <= 0) continue;
            request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                   lines[i].mid(colon + 1).trimmed());
        }
        return request;
    }

    void answer(QTcpSocket* socket, const LoggedRequest& request) {
        Route route;
        {
            // The route is copied under the lock so a test can replace it while this answer is
            // being written. The request is logged even when it gets a 404 or silence.
            std::lock_guard lock(mutex);
            log.push_back(request);
            // Routes match without the query, so "/a?x=1" finds "/a", while the log keeps the full
            // target.
            const QByteArray path = request.target.split('?').value(0);
            route = routes.contains(path) ? routes.value(path) : Route::answer(404, "no route\n");
        }
        changed.notify_all();
        if (route.silent) return;
        QByteArray out = "HTTP/1.1 " + QByteArray::number(route.status) + " Scripted\r\n";
        // The announced length defaults to the whole body even if only part is sent, and a route
        // can override it to disagree with the body.
        if (route.send_length)
            out += "Content-Length: " +
                   route.announced_length.value_or(QByteArray::number(route.body.size())) + "\r\n";
        for (const auto& [name, value] : route.headers) out += name + ": " + value + "\r\n";
        out += "Connection: close\r\n\r\n";
        // A negative send_first sends everything. With a 10-byte body and send_first 4, four bytes
        // go out now; hold keeps the other six for release(), otherwise they are never sent.
        const qint64 first = route.send_first < 0 ? route.body.size() : route.send_first;
        out += route.body.left(first);
        socket->write(out);
        // Hold wins over stall and close. With stall set or close unset, the connection stays open
        // after the write.
        if (route.hold) {
            _held.push_back({QPointer<QTcpSocket>(socket), route.body.mid(first)});
        } else if (!route.stall && route.close) {
            close_after_write(socket);
        }
    }

    static void close_after_write(QTcpSocket* socket) {
        if (auto* ssl = qobject_cast<QSslSocket*>(socket)) ssl->flush();
        socket->disconnectFromHost();  // flushes what is queued, then closes
    }

    QTcpServer* _server = nullptr;
    std::vector<std::pair<QPointer<QTcpSocket>, QByteArray>> _held;
};

ScriptedHttpServer::ScriptedHttpServer() {
    start(nullptr, nullptr);
}

ScriptedHttpServer::ScriptedHttpServer(const QSslCertificate& certificate, const QSslKey& key) {
    start(&certificate, &key);
}

void ScriptedHttpServer::start(const QSslCertificate* certificate, const QSslKey* key) {
    _tls = certificate != nullptr;
    // The core has no parent because Qt refuses to move an object with a parent to another thread.
    _core = new ServerCore;
    _core->moveToThread(&_thread);
    _thread.start();
    // Blocking makes the captured references valid for the whole call and _port ready on return.
    // The thread must already be running, or the call would wait forever.
    QMetaObject::invokeMethod(
        _core, [&] { _port = _core->listen(certificate, key); }, Qt::BlockingQueuedConnection);
}

ScriptedHttpServer::~ScriptedHttpServer() {
    // The core and its sockets are deleted on their own thread, while its event loop still runs;
    // only then is the thread stopped and joined.
    QMetaObject::invokeMethod(
        _core, [core = _core] { delete core; }, Qt::BlockingQueuedConnection);
    _thread.quit();
    _thread.wait();
}

void ScriptedHttpServer::route(const QByteArray& path, Route route) {
    // A second route for the same path replaces the first and applies from the next request on.
    std::lock_guard lock(_core->mutex);
    _core->routes.insert(path, std::move(route));
}

QString ScriptedHttpServer::base() const {
    return QString("%1://127.0.0.1:%2").arg(_tls ? "https" : "http").arg(_port);
}

std::vector<LoggedRequest> ScriptedHttpServer::requests() const {
    std::lock_guard lock(_core->mutex);
    return _core->log;
}

// Compares the full target, query included, unlike route lookup.
std::vector<LoggedRequest> ScriptedHttpServer::requests_for(const QByteArray& target) const {
    std::vector<LoggedRequest> found;
    for (const LoggedRequest& r : requests())
        if (r.target == target) found.push_back(r);
    return found;
}

bool ScriptedHttpServer::wait_for_requests(std::size_t count,
                                           std::chrono::milliseconds timeout) const {
    // Counts all requests since the start, not new ones: after two, wait for 3 to catch the next.
    // Returns false on timeout.
    std::unique_lock lock(_core->mutex);
    return _core->changed.wait_for(lock, timeout, [&] { return _core->log.size() >= count; });
}

void ScriptedHttpServer::release() {
    QMetaObject::invokeMethod(
        _core, [core = _core] { core->release_held(); }, Qt::BlockingQueuedConnection);
}

TestCertificate make_test_certificate(const QString& folder) {
    const QString cert_path = folder + "/cert.pem";
    const QString key_path = folder + "/key.pem";
    QProcess openssl;
    // The key is left unencrypted so it loads without a passphrase, and the IP goes in
    // subjectAltName because clients check the host against it.
    openssl.start("openssl",
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                   "subjectAltName=IP:127.0.0.1", "-keyout", key_path, "-out", cert_path});
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
        throw std::runtime_error("openssl req failed: " +
                                 openssl.readAllStandardError().toStdString());
    QFile cert_file(cert_path), key_file(key_path);
    if (!cert_file.open(QIODevice::ReadOnly) || !key_file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the test certificate");
    TestCertificate made{QSslCertificate(cert_file.readAll(), QSsl::Pem),
                         QSslKey(key_file.readAll(), QSsl::Ec, QSsl::Pem)};
    if (made.certificate.isNull() || made.key.isNull())
        throw std::runtime_error("the test certificate did not load");
    return made;
}

// Changes the default for the whole process, so it affects TLS connections set up afterwards and
// stays until set again.
void trust_only(const QSslCertificate& certificate) {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates({certificate});
    QSslConfiguration::setDefaultConfiguration(config);
}

quint16 unused_port() {
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    // Read before close(), after which serverPort() returns 0.
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

}  // namespace tandrel::test
