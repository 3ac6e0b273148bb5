/*
 * Reads the sign-in settings with their defaults and turns a region and an endpoint template into
 * a checked request address. endpoint_for_region() checks the region itself before filling it in,
 * while the client ID is checked only by a separate call to validate_client_id(). A refused value
 * ends in a ConfigError that names the setting to change.
 */
#include "app/auth/auth_settings.h"

#include <regex>

#include <QSettings>

#include "app/auth/auth_errors.h"
#include "net/url_rules.h"

namespace tandrel::app::zentrik_auth {

namespace {

std::string setting(QSettings& settings, const char* key, const char* fallback) {
    const QVariant value = settings.value(key);
    // A key stored with an empty text counts as not set, so it gives the default too.
    if (!value.isValid() || value.toString().isEmpty()) return fallback;
    return value.toString().toStdString();
}

}  // namespace

AuthSettings load_auth_settings() {
    QSettings settings(SETTINGS_ORGANISATION, SETTINGS_APPLICATION);
    AuthSettings result;
    result.client_id = setting(settings, KEY_CLIENT_ID, CLIENT_ID);
    result.region = setting(settings, KEY_REGION, DEFAULT_REGION);
    result.endpoint = setting(settings, KEY_ENDPOINT, DEFAULT_ENDPOINT);
    return result;
}

void validate_region(const std::string& region) {
    // The region becomes part of a host name: only the shape of a real region may pass.
    static const std::regex shape("[a-z]{2}(-[a-z]+)+-[0-9]{1,2}");
    // regex_match tests the whole text: "us-east-1.example.com" fails although it starts like a
    // region, while "us-gov-west-1" passes through the repeated middle group.
    if (!std::regex_match(region, shape))
        throw ConfigError("Invalid identity provider region \"" + region +
                          "\": expected a region such as us-east-1 (setting " + KEY_REGION + ")");
}

void validate_client_id(const std::string& client_id) {
    static const std::regex shape("[A-Za-z0-9]{1,128}");
    if (!std::regex_match(client_id, shape))
        throw ConfigError(
            "Invalid identity provider app client ID: expected letters and digits "
            "(setting " +
            std::string(KEY_CLIENT_ID) + ")");
}

QUrl endpoint_for_region(const std::string& endpoint_template, const std::string& region) {
    validate_region(region);
    QString text = QString::fromStdString(endpoint_template);
    text.replace("{region}", QString::fromStdString(region));
    const QUrl url(text, QUrl::StrictMode);
    const std::string shown = text.toStdString();
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        throw ConfigError("Invalid identity provider endpoint \"" + shown + "\" (setting " +
                          KEY_ENDPOINT + ")");
    // Tested before the scheme, whose message quotes the address; this one leaves it out because
    // it contains a user name or password.
    if (!url.userInfo().isEmpty())
        throw ConfigError(
            "The identity provider endpoint must not carry a user name or password "
            "(setting " +
            std::string(KEY_ENDPOINT) + ")");
    const QString scheme = url.scheme().toLower();
    const bool secure = scheme == "https";
    const bool local_http = scheme == "http" && net::is_loopback_host(url.host());
    if (!secure && !local_http)
        throw ConfigError("The identity provider endpoint \"" + shown +
                          "\" must use https (plain http only on this computer's loopback "
                          "address); change the setting " +
                          KEY_ENDPOINT);
    return url;
}

}  // namespace tandrel::app::zentrik_auth
