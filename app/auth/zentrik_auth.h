#pragma once
// Sign-in to the maker's device-manager account with the identity provider, and the refresh token
// kept between runs, so that later sign-ins need no password. Errors are exceptions
// (auth_errors.h); nothing here ends the process or writes a secret anywhere but to the credential
// store.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/auth/auth_settings.h"
#include "app/auth/credential_store.h"
#include "app/auth/identity_provider.h"
#include "app/auth/terminal_prompt.h"
#include "app/auth/token_cache.h"

namespace tandrel::app::zentrik_auth {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// Token lifetime assumed when the service states none (or zero), and the shortest time a result
// is used before signing in again, so a strange "ExpiresIn" cannot make every call sign in.
inline constexpr std::chrono::seconds DEFAULT_EXPIRES_IN{3600};
inline constexpr std::chrono::seconds MIN_REFRESH_INTERVAL{60};
inline constexpr std::chrono::seconds DEFAULT_REFRESH{3600};

// How long a result may be used: min(refresh, 0.9 × "ExpiresIn"), within the limits above.
std::chrono::milliseconds reuse_interval(const Json& result, std::chrono::seconds refresh);

// The "IdToken" of a result; throws AuthError when it has none.
std::string id_token_of(const Json& result);

class AuthProvider;

class ZentrikAuth : public std::enable_shared_from_this<ZentrikAuth> {
  public:
    struct Parts {
        AuthSettings settings;
        std::shared_ptr<SecretStore> store;
        std::shared_ptr<Prompter> prompter;
        std::filesystem::path token_file;
        SteadyClock clock;
    };
    explicit ZentrikAuth(Parts parts);

    // The settings of this user, the platform's credential store, `prompter` (by default none:
    // only a kept sign-in works), the old token file in the home folder and the steady clock.
    // Throws ConfigError for unusable settings.
    static std::shared_ptr<ZentrikAuth> create(std::shared_ptr<Prompter> prompter = nullptr);

    Json post(const std::string& endpoint, const Json& args, const std::string& region,
              const std::atomic_bool* stop = nullptr) const;
    // Throws ChallengeError when the service asks for a challenge instead.
    Json auth_user_pass(const std::string& username, const std::string& password,
                        const std::string& client_id) const;
    // `stop`, when given, abandons the request once set (NetworkError).
    Json auth_token(const std::string& token, const std::string& client_id,
                    const std::atomic_bool* stop = nullptr) const;
    std::string get_username();
    std::string get_password();

    bool exists_cached_token();
    std::string get_cached_token();
    void write_cached_token(const Json& result);
    void clear_cached_token();
    // Throws CredentialStoreError unless a new token could be kept now.
    void check_store_writable();

    // The cached refresh token if the service takes it, otherwise the user name and password from
    // the terminal (and the new refresh token is cached). The store must be writable before the
    // password is asked for.
    Json auth();
    // The cached refresh token only: nullopt when there is none or the service turns it down.
    std::optional<Json> auth_no_terminal();
    // Signs in now with auth() and returns a provider of current results.
    AuthProvider auto_auth(std::chrono::seconds refresh = DEFAULT_REFRESH);
    // The same with auth_no_terminal(); throws SignInRequiredError when that gives nothing.
    AuthProvider auto_auth_no_terminal(std::chrono::seconds refresh = DEFAULT_REFRESH);

    const AuthSettings& settings() const { return _settings; }
    std::chrono::steady_clock::time_point now() const { return _clock(); }

  private:
    AuthSettings _settings;
    IdentityProvider _provider;
    TokenCache _cache;
    std::shared_ptr<Prompter> _prompter;
    SteadyClock _clock;
};

// A current authentication result for one thread: signs in again once the last result is due.
class AuthProvider {
  public:
    using SignIn = std::function<Json()>;
    AuthProvider(std::shared_ptr<ZentrikAuth> auth, SignIn sign_in, std::chrono::seconds refresh);

    Json operator()();
    // The ID token of the current result, as the release service expects it.
    std::string id_token() { return id_token_of((*this)()); }
    std::chrono::steady_clock::time_point deadline() const { return _deadline; }

  private:
    void sign_in();

    std::shared_ptr<ZentrikAuth> _auth;
    SignIn _sign_in;
    std::chrono::seconds _refresh;
    Json _result;
    std::chrono::steady_clock::time_point _deadline;
};

}  // namespace tandrel::app::zentrik_auth
