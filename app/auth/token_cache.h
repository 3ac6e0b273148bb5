#pragma once
// The cached refresh token: the credential store first, then the token file that earlier versions
// kept in the home folder. The file is only ever read and deleted, never written.
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "app/auth/credential_store.h"
#include "app/auth/identity_provider.h"

namespace tandrel::app::zentrik_auth {

// Relative to the user's home folder.
inline constexpr const char* TOKEN_DIR = ".cache/zentrik";
inline constexpr const char* TOKEN_FILE = "token";

// $HOME/.cache/zentrik/token.
std::filesystem::path default_token_file();

class TokenCache {
  public:
    TokenCache(std::shared_ptr<SecretStore> store, std::filesystem::path token_file);

    // Whether a refresh token is cached in either place.
    bool exists_cached_token();
    // The cached token without surrounding white space. Throws NoCachedTokenError when neither
    // place holds one, CredentialStoreError when the store cannot be asked.
    std::string get_cached_token();
    // Stores the result's "RefreshToken", then deletes the old token file. Throws AuthError when
    // the result has none, CredentialStoreError when storing fails (the file then stays).
    void write_cached_token(const Json& result);
    // Removes the token from both places; the file goes even when the store cannot be reached
    // (whose error is then thrown).
    void clear_cached_token();

    const std::filesystem::path& token_file() const { return _token_file; }

  private:
    std::string read_token_file() const;
    // A missing file is no error.
    std::error_code remove_token_file() const;

    std::shared_ptr<SecretStore> _store;
    std::filesystem::path _token_file;
};

}  // namespace tandrel::app::zentrik_auth
