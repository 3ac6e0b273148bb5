#include "app/background_processes/release.h"

#include "app/background_processes/part_file.h"
#include "app/background_processes/server_settings.h"

namespace tandrel::app {

QUrl release_url(const QUrl& base, const QString& file_key) {
    if (file_key.isEmpty()) throw std::runtime_error("No release file key was given");
    // Keep "/" so keys can name folders, but a key can never add a query or fragment.
    const QByteArray encoded = QUrl::toPercentEncoding(file_key, "/");
    QUrl url = base;
    // TolerantMode keeps the escapes already made: with an empty base path, the key "a b/c" gives
    // /v1/release/a%20b/c. The default mode would encode each "%" again.
    url.setPath(base.path() + RELEASE_PATH + "/" + QString::fromLatin1(encoded),
                QUrl::TolerantMode);
    return url;
}

QUrl get_download_url(const QUrl& base, const QString& id_token, const QString& file_key,
                      const std::atomic_bool* stop, std::chrono::milliseconds inactivity_timeout) {
    QByteArray body;
    HttpGetOptions options{release_url(base, file_key), id_token.toUtf8(), stop,
                           inactivity_timeout};
    http_get(options, {nullptr, [&body](const QByteArray& chunk) {
                           body += chunk;
                           if (body.size() > MAX_ADDRESS_REPLY)
                               throw std::runtime_error(
                                   "The release service answered with something other than a "
                                   "download address (reply too long)");
                       }});
    return download_url_from_answer(body);
}

QUrl download_url_from_answer(const QByteArray& body) {
    const QString text = QString::fromUtf8(body).trimmed();
    const QUrl url(text, QUrl::StrictMode);
    if (!is_web_url(url))
        throw std::runtime_error(QString("The release service answered with \"%1\", which is not "
                                         "an http or https address")
                                     .arg(text.left(200))
                                     .toStdString());
    if (!is_allowed_web_url(url))
        throw std::runtime_error(QString("The release service answered with the address %1, which "
                                         "uses plain http to another computer; only https is "
                                         "allowed except for this computer")
                                     .arg(url.toDisplayString())
                                     .toStdString());
    return url;
}

void download_file(const QUrl& url, const QString& output) {
    PartFile part(output);
    http_get({url, {}, nullptr, INACTIVITY_TIMEOUT},
             {nullptr, [&part](const QByteArray& chunk) { part.write(chunk); }});
    // Skipped when http_get throws; the PartFile destructor then discards the partial data.
    part.commit();
}

}  // namespace tandrel::app
