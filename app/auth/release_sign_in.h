#pragma once
// What the release-service path of the download worker needs from the sign-in: whether the user
// chose that path, and current ID tokens without ever asking on a terminal.
#include <atomic>
#include <functional>
#include <memory>

#include <QString>

#include "app/auth/zentrik_auth.h"

namespace tandrel::app::zentrik_auth {

// Settings key (bool, default false): "latest" network-information files come through the release
// service with the kept sign-in instead of from the plain file server.
inline constexpr const char* KEY_USE_RELEASE_SERVICE = "downloads/use_release_service";

bool release_downloads_enabled();

// Call on the application's thread: reads the kept refresh token there (the credential store
// works through that thread's event loop) and returns a source of current ID tokens for a
// download thread, which only talks to the identity provider and signs in again once the last
// result is due. Throws SignInRequiredError ("sign-in required") when no sign-in is kept,
// CredentialStoreError when the store cannot be asked. The source throws SignInRequiredError when
// the service no longer takes the kept sign-in, and the module's other errors; one thread at a
// time may call it. `auth` defaults to ZentrikAuth::create().
// A set `stop` abandons a sign-in under way (NetworkError).
using IdTokenSource = std::function<QString(const std::atomic_bool* stop)>;
IdTokenSource make_id_token_source(std::shared_ptr<ZentrikAuth> auth = nullptr);

}  // namespace tandrel::app::zentrik_auth
