#pragma once
// Where sign-in requests go and as which app client: settings of the Qt settings store
// (organisation "Zentrik", application "Tandrel") with the maker's defaults. Every value is checked
// before a password could be sent with it.
#include <string>

#include <QUrl>

#include "common/settings_identity.h"

namespace tandrel::app::zentrik_auth {

// The app client of the maker's device-manager account.
inline constexpr const char* CLIENT_ID = "5u7qm3kd0c1vn8rt2hz9bwe4xa";
inline constexpr const char* DEFAULT_REGION = "us-east-1";
// "{region}" is replaced by the region.
inline constexpr const char* DEFAULT_ENDPOINT = "https://cognito-idp.{region}.amazonaws.com/";

inline constexpr const char* KEY_CLIENT_ID = "identity_provider/client_id";
inline constexpr const char* KEY_REGION = "identity_provider/region";
inline constexpr const char* KEY_ENDPOINT = "identity_provider/endpoint";

struct AuthSettings {
    std::string client_id = CLIENT_ID;
    std::string region = DEFAULT_REGION;
    std::string endpoint = DEFAULT_ENDPOINT;
};

// The settings as stored, defaults for those never written. Not validated.
AuthSettings load_auth_settings();

// Throws ConfigError unless `region` looks like an AWS region ("us-east-1", "eu-central-2").
void validate_region(const std::string& region);
// Throws ConfigError unless `client_id` is 1 to 128 letters and digits.
void validate_client_id(const std::string& client_id);
// The endpoint address for `region`: the template with "{region}" filled in. Throws ConfigError
// for a region that is not one, an address that is not absolute, or one that is not https
// (plain http is accepted only for a loopback host, such as a test server).
QUrl endpoint_for_region(const std::string& endpoint_template, const std::string& region);

}  // namespace tandrel::app::zentrik_auth
