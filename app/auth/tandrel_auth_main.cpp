// tandrel-auth: signs in to the maker's device-manager account and keeps the sign-in in the
// platform's credential store, so that downloads from the release service need no password.
#include <csignal>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <QCoreApplication>

#include "app/auth/auth_errors.h"
#include "app/auth/zentrik_auth.h"
#include "common/logging.h"
#include "common/version.h"
#include "tools/cli/console.h"

namespace za = tandrel::app::zentrik_auth;
using tandrel::cli::finish;
using tandrel::cli::out;

namespace {

constexpr int USAGE_STATUS = 2;

constexpr std::string_view USAGE =
    "usage: tandrel-auth [-h] [--version] {login,logout,status,id-token}\n";
constexpr std::string_view HELP =
    "\n"
    "Sign in to the Zentrik device manager account for downloads from the release service.\n"
    "\n"
    "commands:\n"
    "  login       ask for the user name and password and keep the sign-in in the\n"
    "              credential store (replacing an earlier one)\n"
    "  logout      remove the kept sign-in\n"
    "  status      tell whether a kept sign-in is still accepted by the identity\n"
    "              provider (exit status 0) or not (1)\n"
    "  id-token    print a current ID token, signing in first if needed\n"
    "\n"
    "options:\n"
    "  -h, --help  show this help message and exit\n"
    "  --version   show program's version number and exit\n";

int login(za::ZentrikAuth& auth) {
    // Asks the store first, so nobody types a password that could not be kept.
    auth.check_store_writable();
    const std::string username = auth.get_username();
    const std::string password = auth.get_password();
    const za::Json result = auth.auth_user_pass(username, password, auth.settings().client_id);
    auth.write_cached_token(result);
    out("Signed in as " + username + "; the sign-in is kept in the credential store.\n");
    return 0;
}

int logout(za::ZentrikAuth& auth) {
    auth.clear_cached_token();
    out("Signed out; no sign-in is kept any more.\n");
    return 0;
}

int status(za::ZentrikAuth& auth) {
    if (!auth.exists_cached_token()) {
        out("Not signed in. Run \"tandrel-auth login\" to sign in.\n");
        return 1;
    }
    // A kept token that the identity provider turns down is no sign-in.
    std::optional<za::Json> result;
    try {
        result = auth.auth_no_terminal();
    } catch (const za::NetworkError& e) {
        throw za::AuthError(std::string("A sign-in is kept, but the identity provider could not "
                                        "confirm it: ") +
                            e.what());
    } catch (const za::ServiceError& e) {
        throw za::AuthError(std::string("A sign-in is kept, but the identity provider could not "
                                        "confirm it: ") +
                            e.what() + ". Try again later.");
    }
    if (!result) {
        out("Not signed in: the identity provider no longer accepts the kept sign-in. Run "
            "\"tandrel-auth login\" to sign in again.\n");
        return 1;
    }
    out("Signed in: the kept sign-in is accepted by the identity provider.\n");
    return 0;
}

int id_token(za::ZentrikAuth& auth) {
    out(za::id_token_of(auth.auth()) + "\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // 1. Diagnostics; a reader that goes away is a write error, not a killed process.
    tandrel::logging::setup();
    std::signal(SIGPIPE, SIG_IGN);

    // 2. The command line: exactly one command.
    const std::string command = argc == 2 ? argv[1] : "";
    if (command == "-h" || command == "--help") {
        out(std::string(USAGE) + std::string(HELP));
        finish(0);
    }
    if (command == "--version") {
        out(tandrel::version_line("tandrel-auth") + "\n");
        finish(0);
    }
    using Command = int (*)(za::ZentrikAuth&);
    Command run = nullptr;
    if (command == "login") run = login;
    if (command == "logout") run = logout;
    if (command == "status") run = status;
    if (command == "id-token") run = id_token;
    if (!run) {
        const std::string problem =
            argc < 2 ? "a command is required" : "expected one of login, logout, status, id-token";
        finish(USAGE_STATUS, std::string(USAGE) + "tandrel-auth: error: " + problem + "\n");
    }

    // 3. The settings, the credential store and the terminal; then the command.
    QCoreApplication app(argc, argv);
    try {
        auto auth = za::ZentrikAuth::create(std::make_shared<za::TerminalPrompter>());
        finish(run(*auth));
    } catch (const za::SignInRequiredError& e) {
        finish(1, std::string(e.what()) + ": " + e.reason() + "\n");
    } catch (const std::exception& e) {
        finish(1, std::string(e.what()) + "\n");
    }
}
