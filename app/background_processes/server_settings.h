#pragma once
// Base addresses of the maker's servers. They are settings so a site can point the tool at a
// mirror, but the window never writes them: a key that is absent takes the built-in default.
#include <QString>
#include <QUrl>

#include "net/url_rules.h"

namespace tandrel::app {

// Settings keys (read only) and their built-in defaults.
inline constexpr const char* NETWORK_INFO_SERVER_KEY = "servers/network_info";
inline constexpr const char* NETWORK_INFO_SERVER_DEFAULT = "https://static.zentrik.com";
inline constexpr const char* RELEASE_SERVICE_KEY = "servers/release_service";
inline constexpr const char* RELEASE_SERVICE_DEFAULT = "https://api.zentrik.com";

// A base address, or the reason it cannot be used.
struct ServerAddress {
    QUrl url;       // valid when error is empty; no trailing slash in its path
    QString error;  // user-facing text naming the setting and what to do
    bool ok() const { return error.isEmpty(); }
};

using net::is_loopback_host;

// Checks a server base address: https, or plain http only for this computer, with a host and
// nothing after the path. `key` names the setting in the error text.
ServerAddress check_server_address(const QString& text, const QString& key);

// The setting `key` from the application's settings store ("Zentrik"/"Tandrel"), or
// `fallback` when the key is absent, checked as above.
ServerAddress server_address(const char* key, const char* fallback);

// `base` followed by `path` (which starts with "/").
QUrl join_url(const QUrl& base, const QString& path);

}  // namespace tandrel::app
