/*
 * Runs one download through net::HttpClient and translates the way it ended into a plain return or
 * an exception. http_get() sets up the request and its limits, hands check_status() and the
 * caller's handlers to send(), and then maps the outcome to a message. refusal() holds the address
 * rules and serves twice: as the yes-or-no check during the transfer, and afterwards to word the
 * error. A cancel and an HTTP error status have exception types of their own, so callers can treat
 * them apart from the other failures.
 */
#include "app/background_processes/http_get.h"

#include "net/http_client.h"

namespace tandrel::app {
namespace {

std::runtime_error failure(const QString& text) {
    return std::runtime_error(text.toStdString());
}

// Why the first address or a redirect target is refused, or empty when it may be asked.
QString refusal(const QUrl& from, const QUrl& to) {
    // An empty from marks the first address, which no server chose, so these messages do not speak
    // of a redirect.
    if (from.isEmpty()) {
        if (!is_web_url(to))
            return QString("Only http and https addresses can be downloaded, not \"%1\"")
                .arg(to.toDisplayString());
        if (!is_allowed_web_url(to))
            return QString(
                       "The address %1 uses plain http to another computer; only https is "
                       "allowed except for this computer")
                .arg(to.toDisplayString());
        return {};
    }
    if (!is_web_url(to))
        return QString(
                   "The server redirected the download to \"%1\", which is not an http or "
                   "https address")
            .arg(to.toDisplayString());
    // Must come before the general test below, which lets plain http to this computer through: a
    // redirect from https to http on this computer is refused only here.
    if (from.scheme().toLower() == "https" && to.scheme().toLower() == "http")
        return QString("The server redirected the download from https to plain http (%1); refused")
            .arg(to.toDisplayString());
    // Still reachable when the download began with plain http on this computer and is sent on to
    // plain http elsewhere.
    if (!is_allowed_web_url(to))
        return QString(
                   "The server redirected the download to plain http on another computer "
                   "(%1); refused. Only https is allowed except for this computer")
            .arg(to.toDisplayString());
    return {};
}

// Only a whole 200 answer is the file.
void check_status(int status, const QUrl& url) {
    // These carry the number, so the caller can choose its text by status: 404 and 503 end here,
    // while 206 falls through to the general failure below.
    if (status >= 400 && status < 600)
        throw HttpStatusError(
            status,
            QString("HTTP status %1 from %2").arg(status).arg(url.toDisplayString()).toStdString());
    // 204 has no body and 206 only part of one: neither is the whole file.
    if (status != 200)
        throw failure(QString("The server answered with the unexpected HTTP status %1 for %2")
                          .arg(status)
                          .arg(url.toDisplayString()));
}

}  // namespace

void http_get(const HttpGetOptions& options, const HttpGetHandlers& handlers) {
    net::HttpRequest request;
    request.url = options.url;
    // Asks for the body uncompressed, so that the bytes counted and the length announced are those
    // of the file itself.
    request.headers = {{"Accept-Encoding", "identity"}};
    if (!options.authorization.isEmpty())
        request.origin_headers = {{"Authorization", options.authorization}};

    // The download rules: https, or plain http to this computer, on every hop.
    QUrl refused_from;
    net::HttpOptions settings;
    settings.inactivity_timeout = options.inactivity_timeout;
    settings.max_bytes = options.max_bytes;
    settings.max_redirects = MAX_REDIRECTS;
    settings.stop = options.stop;
    // Runs for an address before it is asked. The from address is remembered because the refusal
    // message depends on both ends of the hop. It is captured by reference, so refused_from must
    // outlive the send() call.
    settings.check_url = [&refused_from](const QUrl& from, const QUrl& to) {
        refused_from = from;
        return refusal(from, to).isEmpty();
    };

    net::HttpClient client;
    const net::HttpResult result =
        client.send(request, settings, {check_status, handlers.on_headers, handlers.on_chunk});
    const QString at = result.url.toDisplayString();
    switch (result.outcome) {
        case net::HttpOutcome::COMPLETE:
            return;
        case net::HttpOutcome::STOPPED:
            throw Canceled();
        // Both kinds of silence get the same text. Dividing by 1000.0 keeps fractions, so a limit
        // of 1500 ms is shown as 1.5 s.
        case net::HttpOutcome::TIMED_OUT:
        case net::HttpOutcome::STALLED:
            throw failure(QString("No data from %1 for %2 s; the download was stopped. Check the "
                                  "network connection and try again.")
                              .arg(result.url.host())
                              .arg(options.inactivity_timeout.count() / 1000.0));
        case net::HttpOutcome::TOO_LARGE:
            throw failure(QString("The file at %1 is larger than %2 bytes, more than any file this "
                                  "tool downloads; the download was stopped. Check the server "
                                  "address.")
                              .arg(at)
                              .arg(options.max_bytes));
        case net::HttpOutcome::REFUSED_URL:
            // Calls the same function with the same pair that failed the check, which gives the
            // matching reason. This holds only while refusal() depends on nothing but its
            // arguments.
            throw failure(refusal(refused_from, result.refused_url));
        case net::HttpOutcome::BAD_REDIRECT:
            throw failure(QString("The server redirected to an unreadable address \"%1\"")
                              .arg(result.detail));
        case net::HttpOutcome::TOO_MANY_REDIRECTS:
            // Names the address the caller asked for, not the hop where the client gave up.
            throw failure(
                QString("Too many redirects starting at %1").arg(options.url.toDisplayString()));
        case net::HttpOutcome::BAD_LENGTH:
            throw failure(
                QString("The server sent an unreadable content-length \"%1\"").arg(result.detail));
        case net::HttpOutcome::OVERLONG:
            throw failure(QString("The server sent more than the %1 bytes it announced")
                              .arg(result.content_length.value_or(0)));
        // The wording depends on what is known. Without a detail it gives the counts alone, such
        // as 500 of 1000 bytes; with a detail and a length it gives both; with a detail but no
        // announced length it can name only the bytes received.
        case net::HttpOutcome::CUT_SHORT:
            if (result.detail.isEmpty())
                throw failure(
                    QString("The download is incomplete: %1 of %2 bytes arrived. Try again.")
                        .arg(result.received)
                        .arg(result.content_length.value_or(0)));
            if (result.content_length)
                throw failure(QString("The download is incomplete: %1 of %2 bytes arrived (%3). "
                                      "Try again.")
                                  .arg(result.received)
                                  .arg(*result.content_length)
                                  .arg(result.detail));
            throw failure(QString("The download ended early after %1 bytes (%2). Try again.")
                              .arg(result.received)
                              .arg(result.detail));
        // Leaves the switch for the throw below, which passes on the client's own description.
        // That throw also keeps an outcome without a case of its own from returning as if the file
        // were complete.
        case net::HttpOutcome::NETWORK_ERROR:
            break;
    }
    throw failure(result.detail);
}

}  // namespace tandrel::app
