/*
 * Decides by scheme and host alone whether a URL may be requested, with no name lookup.
 */
#include "net/url_rules.h"

#include <QHostAddress>

namespace tandrel::net {

bool is_loopback_host(const QString& host) {
    if (host.compare("localhost", Qt::CaseInsensitive) == 0) return true;
    QHostAddress address;
    // setAddress accepts only numeric addresses, so a name other than localhost is refused even if
    // it resolves to this computer.
    return address.setAddress(host) && address.isLoopback();
}

bool is_web_url(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == "http" || scheme == "https") && !url.host().isEmpty();
}

bool is_allowed_web_url(const QUrl& url) {
    if (!is_web_url(url)) return false;
    return url.scheme().toLower() == "https" || is_loopback_host(url.host());
}

}  // namespace tandrel::net
