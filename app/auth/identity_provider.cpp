/*
 * Carries out one JSON request to the identity provider and turns the result into either a JSON
 * object or one of the module's exceptions. post() settles the address, sends the request and
 * sorts out transport failures as NetworkError; a complete answer goes on to read_answer(), which
 * judges status and body and reports trouble as ServiceError. The object holds just the address
 * template and the time-out, and each call builds its own client, so no call leaves anything
 * behind for the next.
 */
#include "app/auth/identity_provider.h"

#include <sstream>

#include <QByteArray>

#include "app/auth/auth_errors.h"
#include "net/http_client.h"

namespace tandrel::app::zentrik_auth {

namespace {

constexpr const char* CONTENT_TYPE = "application/x-amz-json-1.1";
constexpr const char* TARGET_PREFIX = "AWSCognitoIdentityProviderService.";

// Tolerates any JSON, since an error body may have any shape: a missing member or a reply that is
// no object gives "", and a member that is not a string gives its JSON text, so 5 becomes "5".
std::string member_text(const Json& reply, const char* name) {
    if (!reply.is_object()) return "";
    const auto it = reply.find(name);
    if (it == reply.end()) return "";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// "30" or "0.2".
std::string seconds_text(std::chrono::milliseconds duration) {
    std::ostringstream text;
    // Dividing by 1000.0 keeps the fraction: 200 ms gives "0.2", while 30000 ms gives "30" because
    // the stream drops trailing zeros.
    text << static_cast<double>(duration.count()) / 1000.0;
    return text.str();
}

}  // namespace

// Absent members leave their separators standing, so an empty object with status 400 gives "; 400;
// ".
std::string service_error_text(const Json& reply, int status) {
    return member_text(reply, "__type") + "; " + std::to_string(status) + "; " +
           member_text(reply, "message");
}

// The template is kept unchecked; it is validated in each post(), where the region is known.
IdentityProvider::IdentityProvider(std::string endpoint_template, std::chrono::milliseconds timeout)
    : _endpoint_template(std::move(endpoint_template)), _timeout(timeout) {}

Json IdentityProvider::post(const std::string& endpoint, const Json& args,
                            const std::string& region, const std::atomic_bool* stop) const {
    const QUrl url = endpoint_for_region(_endpoint_template, region);

    net::HttpRequest request;
    request.url = url;
    request.method = net::Method::POST;
    // The address is the same for every operation of a region; X-Amz-Target selects the operation.
    // Starting from a QByteArray makes the + join text, which two plain char pointers could not
    // do.
    request.headers = {{"Content-Type", CONTENT_TYPE},
                       {"X-Amz-Target", QByteArray(TARGET_PREFIX) + endpoint.c_str()}};
    const std::string body = args.dump();
    request.body = QByteArray(body.data(), static_cast<qsizetype>(body.size()));

    net::HttpOptions options;
    options.deadline = _timeout;
    options.max_bytes = MAX_ANSWER_BYTES;
    // The body holds a password or a token: it goes to this address and nowhere else.
    options.max_redirects = 0;
    // The caller (a download being cancelled, a window closing) must not wait out the time-out.
    options.stop = stop;

    net::HttpClient client;
    const net::HttpResult answer = client.send(request, options);
    // COMPLETE alone leaves the switch; the other cases throw, so read_answer() gets whole bodies
    // only.
    switch (answer.outcome) {
        case net::HttpOutcome::COMPLETE:
            break;
        case net::HttpOutcome::TOO_LARGE:
            throw NetworkError("The identity provider's answer is larger than " +
                               std::to_string(MAX_ANSWER_BYTES) +
                               " bytes, which no sign-in answer is; it was not read. Check the "
                               "identity provider setting and try again.");
        case net::HttpOutcome::TIMED_OUT:
        case net::HttpOutcome::STALLED:
            throw NetworkError("The identity provider did not answer within " +
                               seconds_text(_timeout) + " s (" +
                               url.toDisplayString().toStdString() +
                               "). Check the network connection and try again.");
        case net::HttpOutcome::STOPPED:
            throw NetworkError("The request to the identity provider was cancelled");
        case net::HttpOutcome::NETWORK_ERROR:
        case net::HttpOutcome::REFUSED_URL:
        case net::HttpOutcome::BAD_REDIRECT:
        case net::HttpOutcome::TOO_MANY_REDIRECTS:
            throw NetworkError("Could not reach the identity provider at " +
                               url.toDisplayString().toStdString() + ": " +
                               answer.detail.toStdString());
        case net::HttpOutcome::BAD_LENGTH:
            throw NetworkError("The identity provider sent an unreadable content-length \"" +
                               answer.detail.toStdString() + "\". Try again later.");
        // The client's own detail wins; without one the byte counts are shown, such as "120 of 500
        // announced bytes arrived", with 0 for an unknown length.
        case net::HttpOutcome::OVERLONG:
        case net::HttpOutcome::CUT_SHORT:
            // An incomplete body is no answer.
            throw NetworkError("The identity provider's answer was cut short: " +
                               (answer.detail.isEmpty()
                                    ? std::to_string(answer.received) + " of " +
                                          std::to_string(answer.content_length.value_or(0)) +
                                          " announced bytes arrived"
                                    : answer.detail.toStdString()));
    }

    return read_answer(answer.status, answer.body);
}

Json read_answer(int status, const QByteArray& data) {
    // Checked before parsing, because a redirect's body is often empty or HTML and would be
    // reported as bad JSON instead.
    if (status >= 300 && status < 400)
        throw ServiceError("The identity provider answered with a redirect (status " +
                               std::to_string(status) + "), which is not followed",
                           status);

    Json parsed;
    // Parsing comes before the check for 400 and above because the error text is taken from the
    // body. An HTML page sent with 502 therefore ends here, and the status kept in the exception
    // still lets is_rejection() answer false.
    try {
        parsed = Json::parse(data.constBegin(), data.constEnd());
    } catch (const Json::exception&) {  // also a number no type holds (out_of_range)
        throw ServiceError(
            "The identity provider's answer is not JSON (status " + std::to_string(status) + ")",
            status);
    }
    if (status >= 400) throw ServiceError(service_error_text(parsed, status), status);
    // Valid JSON such as [] or null has no members to look up, so it is refused even with status
    // 200.
    if (!parsed.is_object())
        throw ServiceError("The identity provider's answer is not a JSON object", status);
    return parsed;
}

}  // namespace tandrel::app::zentrik_auth
