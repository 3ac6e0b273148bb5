#pragma once
// What the release-service path of the download worker needs from the sign-in: whether the user
// chose that path, and current ID tokens without ever asking on a terminal.
#include <functional>
#include <memory>

#include <QString>

#include "app/auth/zentrik_auth.h"

namespace tandrel::app::zentrik_auth {

// Settings key (bool, default false): "latest" network-information files come through the release
// service with the kept sign-in instead of from the plain file server.
inline constexpr const char* KEY_USE_RELEASE_SERVICE = "downloads/use_release_service";

bool release_downloads_enabled();

// A source of current ID tokens from the kept sign-in; it signs in again only when the last
// result is due. Call it on any one thread at a time (a download thread, typically): each call
// may block on the identity provider and the credential store. Throws SignInRequiredError
// ("sign-in required") when no usable sign-in is kept, and the module's other errors.
// `auth` defaults to ZentrikAuth::create() on the first call.
std::function<QString()> make_id_token_source(std::shared_ptr<ZentrikAuth> auth = nullptr);

}  // namespace tandrel::app::zentrik_auth
