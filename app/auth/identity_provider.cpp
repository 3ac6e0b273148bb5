#include "app/auth/identity_provider.h"

#include <memory>
#include <sstream>

#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include "app/auth/auth_errors.h"

namespace tandrel::app::zentrik_auth {

namespace {

constexpr const char* CONTENT_TYPE = "application/x-amz-json-1.1";
constexpr const char* TARGET_PREFIX = "AWSCognitoIdentityProviderService.";

std::string member_text(const Json& reply, const char* name) {
    if (!reply.is_object()) return "";
    const auto it = reply.find(name);
    if (it == reply.end()) return "";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// "30" or "0.2".
std::string seconds_text(std::chrono::milliseconds duration) {
    std::ostringstream text;
    text << static_cast<double>(duration.count()) / 1000.0;
    return text.str();
}

}  // namespace

std::string service_error_text(const Json& reply, int status) {
    return member_text(reply, "__type") + "; " + std::to_string(status) + "; " +
           member_text(reply, "message");
}

IdentityProvider::IdentityProvider(std::string endpoint_template, std::chrono::milliseconds timeout)
    : _endpoint_template(std::move(endpoint_template)), _timeout(timeout) {}

Json IdentityProvider::post(const std::string& endpoint, const Json& args,
                            const std::string& region, const std::atomic_bool* stop) const {
    const QUrl url = endpoint_for_region(_endpoint_template, region);

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, CONTENT_TYPE);
    request.setRawHeader("X-Amz-Target", QByteArray(TARGET_PREFIX) + endpoint.c_str());
    // The body holds a password or a token: it goes to this address and nowhere else.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);

    QNetworkAccessManager manager;
    const std::string body = args.dump();
    std::unique_ptr<QNetworkReply> reply(
        manager.post(request, QByteArray(body.data(), static_cast<qsizetype>(body.size()))));
    // Bounded read-ahead: the body is taken piece by piece and counted against the limit.
    reply->setReadBufferSize(64 * 1024);
    enum class Cut { NONE, STOPPED, TIMED_OUT, TOO_LARGE };
    Cut cut = Cut::NONE;
    QByteArray data;
    QEventLoop loop;
    const auto end = [&loop, &cut](Cut why) {
        if (cut == Cut::NONE) cut = why;
        loop.quit();
    };
    const auto take = [&] {
        data += reply->read(MAX_ANSWER_BYTES + 1 - data.size());
        if (data.size() > MAX_ANSWER_BYTES) end(Cut::TOO_LARGE);
    };
    QObject::connect(reply.get(), &QNetworkReply::readyRead, &loop, take);
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&end] { end(Cut::TIMED_OUT); });
    deadline.start(_timeout);
    // The caller (a download being cancelled, a window closing) must not wait out the time-out.
    QTimer poll;
    if (stop) {
        QObject::connect(&poll, &QTimer::timeout, &loop, [&end, stop] {
            if (stop->load()) end(Cut::STOPPED);
        });
        poll.start(STOP_POLL);
    }
    if (!reply->isFinished()) loop.exec();
    if (cut == Cut::NONE && reply->isFinished()) take();
    if (cut == Cut::NONE && !reply->isFinished()) cut = Cut::STOPPED;
    if (cut != Cut::NONE) {
        reply->disconnect();
        reply->abort();
        if (cut == Cut::TOO_LARGE)
            throw NetworkError("The identity provider's answer is larger than " +
                               std::to_string(MAX_ANSWER_BYTES) +
                               " bytes, which no sign-in answer is; it was not read. Check the "
                               "identity provider setting and try again.");
        if (cut == Cut::TIMED_OUT)
            throw NetworkError("The identity provider did not answer within " +
                               seconds_text(_timeout) + " s (" +
                               url.toDisplayString().toStdString() +
                               "). Check the network connection and try again.");
        throw NetworkError("The request to the identity provider was cancelled");
    }

    const QVariant status_attribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status_attribute.isValid()) {
        throw NetworkError("Could not reach the identity provider at " +
                           url.toDisplayString().toStdString() + ": " +
                           reply->errorString().toStdString());
    }
    const int status = status_attribute.toInt();
    // A reply cut short still carries its status: an incomplete body is no answer.
    const auto error = reply->error();
    const bool transport_failed = error != QNetworkReply::NoError &&
                                  error < QNetworkReply::ContentAccessDenied && status < 400;
    if (transport_failed)
        throw NetworkError("The identity provider's answer was cut short: " +
                           reply->errorString().toStdString());
    if (status >= 300 && status < 400)
        throw ServiceError("The identity provider answered with a redirect (status " +
                               std::to_string(status) + "), which is not followed",
                           status);

    Json parsed;
    try {
        parsed = Json::parse(data.constBegin(), data.constEnd());
    } catch (const Json::parse_error&) {
        throw ServiceError(
            "The identity provider's answer is not JSON (status " + std::to_string(status) + ")",
            status);
    }
    if (status >= 400) throw ServiceError(service_error_text(parsed, status), status);
    if (!parsed.is_object())
        throw ServiceError("The identity provider's answer is not a JSON object", status);
    return parsed;
}

}  // namespace tandrel::app::zentrik_auth
