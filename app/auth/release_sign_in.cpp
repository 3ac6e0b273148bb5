#include "app/auth/release_sign_in.h"

#include <mutex>
#include <optional>

#include <QSettings>

namespace tandrel::app::zentrik_auth {

bool release_downloads_enabled() {
    const QSettings settings(SETTINGS_ORGANIZATION, SETTINGS_APPLICATION);
    return settings.value(KEY_USE_RELEASE_SERVICE, false).toBool();
}

namespace {

struct TokenSource {
    std::mutex mutex;
    std::shared_ptr<ZentrikAuth> auth;
    std::optional<AuthProvider> provider;

    QString operator()() {
        const std::lock_guard lock(mutex);
        if (!auth) auth = ZentrikAuth::create();
        if (!provider) provider.emplace(auth->auto_auth_no_terminal());
        return QString::fromStdString(provider->id_token());
    }
};

}  // namespace

std::function<QString()> make_id_token_source(std::shared_ptr<ZentrikAuth> auth) {
    auto source = std::make_shared<TokenSource>();
    source->auth = std::move(auth);
    return [source] { return (*source)(); };
}

}  // namespace tandrel::app::zentrik_auth
