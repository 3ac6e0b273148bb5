#include "app/auth/identity_provider.h"

#include <memory>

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
    request.setTransferTimeout(static_cast<int>(_timeout.count()));

    QNetworkAccessManager manager;
    const std::string body = args.dump();
    std::unique_ptr<QNetworkReply> reply(
        manager.post(request, QByteArray(body.data(), static_cast<qsizetype>(body.size()))));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The caller (a download being cancelled, a window closing) must not wait out the time-out.
    QTimer poll;
    if (stop) {
        QObject::connect(&poll, &QTimer::timeout, &loop, [&loop, stop] {
            if (stop->load()) loop.quit();
        });
        poll.start(STOP_POLL);
    }
    if (!reply->isFinished()) loop.exec();
    if (!reply->isFinished()) {
        reply->disconnect();
        reply->abort();
        throw NetworkError("The request to the identity provider was cancelled");
    }

    const QVariant status_attribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status_attribute.isValid()) {
        throw NetworkError("Could not reach the identity provider at " +
                           url.toDisplayString().toStdString() + ": " +
                           reply->errorString().toStdString());
    }
    const int status = status_attribute.toInt();
    const QByteArray data = reply->readAll();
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
