/*
 * Gives a download thread a function that returns a current ID token from a sign-in kept earlier.
 * make_id_token_source() reads the refresh token once; the function then trades it for a new
 * result when the last one is due and otherwise answers from memory. Copies of the function share
 * one TokenSource, and with it the result and the mutex.
 */
#include "app/auth/release_sign_in.h"

#include <mutex>
#include <optional>

#include <QSettings>

#include "app/auth/auth_errors.h"

namespace tandrel::app::zentrik_auth {

namespace {

constexpr const char* LOGIN_HINT = "Sign in with \"tandrel-auth login\", then try again.";

struct TokenSource {
    std::mutex mutex;
    std::shared_ptr<ZentrikAuth> auth;
    std::string refresh_token;
    std::optional<Json> result;
    std::chrono::steady_clock::time_point deadline;

    QString operator()(const std::atomic_bool* stop) {
        const std::lock_guard lock(mutex);
        // The deadline is compared only once a result exists, which is also when it has been set.
        // If the sign-in throws, both stay unchanged and the next call tries again.
        if (!result || auth->now() > deadline) {
            try {
                result = auth->auth_token(refresh_token, auth->settings().client_id, stop);
            } catch (const ServiceError& e) {
                if (!e.is_rejection()) throw;
                throw SignInRequiredError(std::string("The kept sign-in was not accepted. ") +
                                          LOGIN_HINT);
            }
            deadline = auth->now() + reuse_interval(*result, DEFAULT_REFRESH);
        }
        return QString::fromStdString(id_token_of(*result));
    }
};

}  // namespace

bool release_downloads_enabled() {
    const QSettings settings(SETTINGS_ORGANISATION, SETTINGS_APPLICATION);
    return settings.value(KEY_USE_RELEASE_SERVICE, false).toBool();
}

IdTokenSource make_id_token_source(std::shared_ptr<ZentrikAuth> auth) {
    auto source = std::make_shared<TokenSource>();
    source->auth = auth ? std::move(auth) : ZentrikAuth::create();
    try {
        source->refresh_token = source->auth->get_cached_token();
    } catch (const NoCachedTokenError&) {
        throw SignInRequiredError(std::string("No sign-in is kept. ") + LOGIN_HINT);
    }
    return [source](const std::atomic_bool* stop) { return (*source)(stop); };
}

}  // namespace tandrel::app::zentrik_auth
