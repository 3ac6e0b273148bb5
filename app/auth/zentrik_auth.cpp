#include "app/auth/zentrik_auth.h"

#include <algorithm>

#include "app/auth/auth_errors.h"

namespace tandrel::app::zentrik_auth {

namespace {

constexpr const char* OPERATION = "InitiateAuth";

// A reply without a result object becomes a ServiceError, so auth_no_terminal() puts it through
// is_rejection() like other service errors.
Json authentication_result(const Json& reply) {
    const auto it = reply.find("AuthenticationResult");
    if (it == reply.end() || !it->is_object())
        throw ServiceError("The identity provider's answer holds no authentication result", 200);
    return *it;
}

}  // namespace

std::chrono::milliseconds reuse_interval(const Json& result, std::chrono::seconds refresh) {
    using std::chrono::duration;
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    double expires = static_cast<double>(DEFAULT_EXPIRES_IN.count());
    const auto it = result.is_object() ? result.find("ExpiresIn") : result.end();
    // A lifetime beyond any token's is taken as that bound, so the conversion below stays in range.
    constexpr double MAX_EXPIRES_IN_S = 10.0 * 365 * 24 * 3600;
    if (it != result.end() && it->is_number() && it->get<double>() > 0)
        expires = std::min(it->get<double>(), MAX_EXPIRES_IN_S);
    const auto stated = duration_cast<milliseconds>(duration<double>(0.9 * expires));
    const auto interval = std::min<milliseconds>(refresh, stated);
    return std::max<milliseconds>(interval, MIN_REFRESH_INTERVAL);
}

std::string id_token_of(const Json& result) {
    const auto it = result.is_object() ? result.find("IdToken") : result.end();
    if (it == result.end() || !it->is_string() || it->get<std::string>().empty())
        throw AuthError("The identity provider returned no ID token");
    return it->get<std::string>();
}

// The provider reads the endpoint from _settings, not from parts, whose settings have been moved
// from by then. This relies on _settings being declared before _provider in the class. An empty
// clock is replaced by the steady clock, so now() can always call it.
ZentrikAuth::ZentrikAuth(Parts parts)
    : _settings(std::move(parts.settings)),
      _provider(_settings.endpoint),
      _cache(std::move(parts.store), std::move(parts.token_file)),
      _prompter(std::move(parts.prompter)),
      _clock(parts.clock ? std::move(parts.clock)
                         : [] { return std::chrono::steady_clock::now(); }) {}

std::string NoPrompter::get_username() {
    throw SignInRequiredError(NO_TERMINAL_TEXT);
}

std::string NoPrompter::get_password() {
    throw SignInRequiredError(NO_TERMINAL_TEXT);
}

std::shared_ptr<ZentrikAuth> ZentrikAuth::create(std::shared_ptr<Prompter> prompter) {
    Parts parts;
    parts.settings = load_auth_settings();
    validate_client_id(parts.settings.client_id);
    endpoint_for_region(parts.settings.endpoint, parts.settings.region);
    parts.store = std::make_shared<KeychainStore>();
    parts.prompter = prompter ? std::move(prompter) : std::make_shared<NoPrompter>();
    parts.token_file = default_token_file();
    return std::make_shared<ZentrikAuth>(std::move(parts));
}

Json ZentrikAuth::post(const std::string& endpoint, const Json& args, const std::string& region,
                       const std::atomic_bool* stop) const {
    return _provider.post(endpoint, args, region, stop);
}

Json ZentrikAuth::auth_user_pass(const std::string& username, const std::string& password,
                                 const std::string& client_id) const {
    validate_client_id(client_id);
    Json args;
    args["AuthFlow"] = "USER_PASSWORD_AUTH";
    args["ClientId"] = client_id;
    args["AuthParameters"] = {{"USERNAME", username}, {"PASSWORD", password}};
    const Json reply = post(OPERATION, args, _settings.region);
    // Looked at before the result is extracted, so the user hears which challenge is wanted and
    // not merely that a result is missing.
    if (const auto it = reply.find("ChallengeName"); it != reply.end()) {
        const std::string name = it->is_string() ? it->get<std::string>() : it->dump();
        if (name == "NEW_PASSWORD_REQUIRED")
            throw ChallengeError("Please change your password before authenticating.");
        throw ChallengeError("The " + name + " challenge is not supported");
    }
    return authentication_result(reply);
}

// There is no challenge branch here: a reply without a result object ends as a ServiceError,
// whatever else it holds.
Json ZentrikAuth::auth_token(const std::string& token, const std::string& client_id,
                             const std::atomic_bool* stop) const {
    validate_client_id(client_id);
    Json args;
    args["AuthFlow"] = "REFRESH_TOKEN_AUTH";
    args["ClientId"] = client_id;
    args["AuthParameters"] = {{"REFRESH_TOKEN", token}};
    return authentication_result(post(OPERATION, args, _settings.region, stop));
}

std::string ZentrikAuth::get_username() {
    return _prompter->get_username();
}

std::string ZentrikAuth::get_password() {
    return _prompter->get_password();
}

bool ZentrikAuth::exists_cached_token() {
    return _cache.exists_cached_token();
}

std::string ZentrikAuth::get_cached_token() {
    return _cache.get_cached_token();
}

void ZentrikAuth::write_cached_token(const Json& result) {
    _cache.write_cached_token(result);
}

void ZentrikAuth::clear_cached_token() {
    _cache.clear_cached_token();
}

void ZentrikAuth::check_store_writable() {
    _cache.check_writable();
}

Json ZentrikAuth::auth() {
    // Nothing is written to the cache on this path; the token already kept stays in place.
    if (auto result = auth_no_terminal()) return *result;
    // Comes before the prompts so that nobody types a password for a sign-in whose token could not
    // be kept.
    check_store_writable();
    const std::string username = get_username();
    const std::string password = get_password();
    Json result = auth_user_pass(username, password, _settings.client_id);
    // If storing throws, the exception leaves auth() and the caller gets no result, although the
    // service accepted the password.
    write_cached_token(result);
    return result;
}

// The lookup and the request have separate try blocks because nullopt stands for just two cases:
// no cached token, or one the service rejected. Other failures, such as a store that cannot be
// asked, are thrown on.
std::optional<Json> ZentrikAuth::auth_no_terminal() {
    std::string token;
    try {
        token = get_cached_token();
    } catch (const NoCachedTokenError&) {
        return std::nullopt;
    }
    try {
        return auth_token(token, _settings.client_id);
    } catch (const ServiceError& e) {
        // An outage is not a rejected token: asking for a password would not help.
        if (!e.is_rejection()) throw;
        return std::nullopt;
    }
}

AuthProvider ZentrikAuth::auto_auth(std::chrono::seconds refresh) {
    // The lambda holds a bare this pointer; the shared_ptr passed beside it keeps the object alive
    // as long as the provider. shared_from_this() throws std::bad_weak_ptr if no shared_ptr owns
    // the object.
    return AuthProvider(
        shared_from_this(), [this] { return auth(); }, refresh);
}

AuthProvider ZentrikAuth::auto_auth_no_terminal(std::chrono::seconds refresh) {
    return AuthProvider(
        shared_from_this(),
        [this] {
            auto result = auth_no_terminal();
            if (!result)
                throw SignInRequiredError(
                    "Not signed in to the device manager account; run \"tandrel-auth login\".");
            return *result;
        },
        refresh);
}

AuthProvider::AuthProvider(std::shared_ptr<ZentrikAuth> auth, SignIn sign_in,
                           std::chrono::seconds refresh)
    : _auth(std::move(auth)), _sign_in(std::move(sign_in)), _refresh(refresh) {
    // The parameter sign_in hides the method of that name, so this-> is needed to reach the
    // method. An exception from the first sign-in means that no provider is created.
    this->sign_in();
}

// The members change only after the sign-in has succeeded. If it throws, the old result and
// deadline stay, and the next call tries again.
void AuthProvider::sign_in() {
    Json result = _sign_in();
    _deadline = _auth->now() + reuse_interval(result, _refresh);
    _result = std::move(result);
}

Json AuthProvider::operator()() {
    // At exactly the deadline the old result is still returned. Nothing here is locked, so calls
    // from several threads would race on the result.
    if (_auth->now() > _deadline) sign_in();
    return _result;
}

}  // namespace tandrel::app::zentrik_auth
