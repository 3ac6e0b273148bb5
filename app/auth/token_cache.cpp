#include "app/auth/token_cache.h"

#include <cstdlib>
#include <iostream>
#include <system_error>

#include "app/auth/auth_errors.h"
#include "app/auth/token_file.h"

namespace tandrel::app::zentrik_auth {

namespace {

// Text made only of blanks gives an empty string, which callers take as "no token". For " abc\n"
// first is 1 and last is 3, so substr(1, 3) yields "abc".
std::string trimmed(const std::string& text) {
    constexpr const char* blanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

}  // namespace

std::filesystem::path default_token_file() {
    const char* home = std::getenv("HOME");
    // With HOME unset or empty the path is relative, so it depends on the working directory.
    const std::filesystem::path base = home && *home ? home : ".";
    return base / TOKEN_DIR / TOKEN_FILE;
}

TokenCache::TokenCache(std::shared_ptr<SecretStore> store, std::filesystem::path token_file)
    : _store(std::move(store)), _token_file(std::move(token_file)) {}

std::string TokenCache::read_token_file() const {
    const auto ignored = [this](const std::string& why) {
        std::cerr << "The old sign-in token file " << _token_file.string() << " " << why
                  << "; it was ignored. Remove it.\n";
        return std::string();
    };
    const TokenFileBytes got = read_token_file_bytes(_token_file);
    if (got.missing) return "";
    if (!got.ignored_because.empty()) return ignored(got.ignored_because);
    return trimmed(got.text);
}

std::error_code TokenCache::remove_token_file() const {
    std::error_code error;
    std::filesystem::remove(_token_file, error);
    return error;
}

bool TokenCache::exists_cached_token() {
    try {
        // Does the full lookup, so a bad token file prints its warning here too. Exceptions other
        // than NoCachedTokenError reach the caller instead of counting as "no".
        get_cached_token();
        return true;
    } catch (const NoCachedTokenError&) {
        return false;
    }
}

std::string TokenCache::get_cached_token() {
    if (auto stored = _store->read()) {
        const std::string token = trimmed(*stored);
        if (!token.empty()) return token;
    }
    const std::string from_file = read_token_file();
    if (!from_file.empty()) return from_file;
    throw NoCachedTokenError("No sign-in token is cached");
}

void TokenCache::write_cached_token(const Json& result) {
    const auto it = result.is_object() ? result.find("RefreshToken") : result.end();
    // A result that is not an object also lands here, since it was set to end() above. Blanks are
    // trimmed only for this test; the token is stored as received and trimmed when read.
    if (it == result.end() || !it->is_string() || trimmed(it->get<std::string>()).empty())
        throw AuthError("The identity provider returned no refresh token to keep");
    _store->write(it->get<std::string>());
    // Only now is the old file redundant; one left behind is harmless, the store is read first.
    (void)remove_token_file();
}

void TokenCache::clear_cached_token() {
    // The error is held back so that the store entry is removed as well before the failure is
    // reported. If the store throws, its exception is the one the caller gets.
    const std::error_code file_error = remove_token_file();
    _store->remove();
    // A token file left behind would still sign in: signing out did not succeed.
    if (file_error)
        throw AuthError("The old sign-in token file " + _token_file.string() +
                        " could not be removed (" + file_error.message() +
                        "); remove it by hand to sign out.");
}

}  // namespace tandrel::app::zentrik_auth
