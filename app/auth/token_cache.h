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
// A refresh token is a few kilobytes; a larger file is not one.
inline constexpr long MAX_TOKEN_FILE_BYTES = 64 * 1024;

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
    // Throws CredentialStoreError unless a new token could be stored now.
    void check_writable() { _store->check_writable(); }

    const std::filesystem::path& token_file() const { return _token_file; }

  private:
    // Empty unless the file is a small regular file (a FIFO or a device must not block or flood
    // us); a file that is there but unusable is named on standard error.
    std::string read_token_file() const;
    // A missing file is no error.
    std::error_code remove_token_file() const;

    std::shared_ptr<SecretStore> _store;
    std::filesystem::path _token_file;
};

}  // namespace tandrel::app::zentrik_auth
