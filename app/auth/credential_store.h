#pragma once
// The platform's credential store for signed-in secrets (Secret Service on Linux, Keychain on
// macOS, Credential Manager on Windows), one entry per service and key.
#include <optional>
#include <string>

namespace tandrel::app::zentrik_auth {

class SecretStore {
  public:
    virtual ~SecretStore() = default;
    // The secret, or nullopt when there is no entry. Throws CredentialStoreError when the store
    // cannot be asked (no store, locked, access denied).
    virtual std::optional<std::string> read() = 0;
    // Stores the secret, replacing any earlier one. Throws CredentialStoreError.
    virtual void write(const std::string& secret) = 0;
    // Removes the entry; no entry is no error. Throws CredentialStoreError.
    virtual void remove() = 0;
    // Throws CredentialStoreError unless a secret could be stored now; asked before a password
    // is sent, so nobody signs in only to lose the result.
    virtual void check_writable() {}
};

// Labels of our entry in the credential store.
inline constexpr const char* KEYCHAIN_SERVICE = "Zentrik Tandrel device manager sign-in";
inline constexpr const char* KEYCHAIN_KEY = "refresh-token";

// QtKeychain, never with its plain-file fallback. Blocks the calling thread for each call; its
// jobs run on the application's thread, so a call from another thread needs that thread's event
// loop running.
class KeychainStore : public SecretStore {
  public:
    explicit KeychainStore(std::string service = KEYCHAIN_SERVICE, std::string key = KEYCHAIN_KEY);
    // A locked keyring hides its entries: that is an error, not "nothing kept".
    std::optional<std::string> read() override;
    void write(const std::string& secret) override;
    void remove() override;
    // Stores and removes a throw-away entry beside ours (a locked keyring asks to be unlocked).
    void check_writable() override;

  private:
    std::string _service;
    std::string _key;
};

}  // namespace tandrel::app::zentrik_auth
