/*
 * Reads a server's base address from the settings store, accepts it only in a form that paths can
 * be appended to, and builds full addresses from it; a stored value that fails the checks comes
 * back as an error and is not replaced by the fallback.
 */
#include "app/background_processes/server_settings.h"

#include "common/settings_identity.h"

#include <QSettings>

namespace tandrel::app {

ServerAddress check_server_address(const QString& text, const QString& key) {
    const QString trimmed = text.trimmed();
    const QUrl url(trimmed, QUrl::StrictMode);
    auto fail = [&](const QString& why) {
        return ServerAddress{
            {},
            QString("The server address \"%1\" in the setting %2 %3. Correct the setting or remove "
                    "it to use the built-in address.")
                .arg(trimmed, key, why)};
    };
    if (!url.isValid() || url.host().isEmpty()) return fail("is not a valid web address");
    const QString scheme = url.scheme().toLower();
    if (scheme == "http") {
        if (!is_loopback_host(url.host()))
            return fail("uses plain http; only https is allowed except for this computer");
    } else if (scheme != "https") {
        return fail("must start with https://");
    }
    if (url.hasQuery() || url.hasFragment() || !url.userInfo().isEmpty())
        return fail("must not carry a user name, query or fragment");
    QUrl clean = url;
    // Keeps join_url() to a single slash where base and path meet: "/mirror//" becomes "/mirror",
    // and a bare "/" becomes empty.
    QString path = clean.path();
    while (path.endsWith('/')) path.chop(1);
    clean.setPath(path);
    return ServerAddress{clean, {}};
}

ServerAddress server_address(const char* key, const char* fallback) {
    QSettings settings(SETTINGS_ORGANISATION, SETTINGS_APPLICATION);
    // The fallback goes through the same checks as a stored value.
    const QString text = settings.value(key, QString(fallback)).toString();
    return check_server_address(text, QString(key));
}

QUrl join_url(const QUrl& base, const QString& path) {
    // With base path "/mirror" and path "/v1" the result's path is "/mirror/v1".
    QUrl url = base;
    url.setPath(base.path() + path);
    return url;
}

}  // namespace tandrel::app
