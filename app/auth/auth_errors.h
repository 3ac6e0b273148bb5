#pragma once
// Errors of the sign-in module. Each carries the text the user sees; none ever holds a password,
// a token or an authentication result.
#include <stdexcept>
#include <string>

namespace tandrel::app::zentrik_auth {

class AuthError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A setting (region, endpoint, client ID) that must not be used.
class ConfigError : public AuthError {
  public:
    using AuthError::AuthError;
};

// The request never got an answer: no connection, name lookup, TLS, time-out.
class NetworkError : public AuthError {
  public:
    using AuthError::AuthError;
};

// The service answered with an error status, or with a body that is not JSON.
class ServiceError : public AuthError {
  public:
    ServiceError(const std::string& message, int status) : AuthError(message), _status(status) {}
    int status() const { return _status; }
    // The service turned the credentials down (a client error, or a body that is not JSON), as
    // opposed to being out of order (5xx), which a new password would not mend.
    bool is_rejection() const { return _status < 500; }

  private:
    int _status;
};

// The password sign-in was answered with a challenge that this module cannot complete.
class ChallengeError : public AuthError {
  public:
    using AuthError::AuthError;
};

// Nothing cached: neither the credential store nor the old token file holds a refresh token.
class NoCachedTokenError : public AuthError {
  public:
    using AuthError::AuthError;
};

// The credential store could not be used (no Secret Service, locked, access denied).
class CredentialStoreError : public AuthError {
  public:
    using AuthError::AuthError;
};

// A sign-in needs the user, and there is no terminal to ask, or the user gave no answer.
class SignInRequiredError : public AuthError {
  public:
    explicit SignInRequiredError(const std::string& reason)
        : AuthError("sign-in required"), _reason(reason) {}
    // Why the user could not be asked, for a second line of the message.
    const std::string& reason() const { return _reason; }

  private:
    std::string _reason;
};

}  // namespace tandrel::app::zentrik_auth
