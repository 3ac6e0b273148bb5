// Sign-in flows against a scripted identity provider and the real credential store (each test
// runs with a keyring of its own).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <QThread>
#include <nlohmann/json.hpp>

#include "app/auth/auth_errors.h"
#include "app/auth/release_sign_in.h"
#include "app/auth/zentrik_auth.h"
#include "tests/app/auth/fake_identity_provider.h"
#include "tests/app/auth/keyring_lock.h"
#include "tests/support/application.h"
#include "tests/support/process_runner.h"

namespace za = tandrel::app::zentrik_auth;
using namespace std::chrono_literals;
using tandrel::test::FakeIdentityProvider;
using tandrel::test::TempDir;

namespace {

// Answers with fixed credentials and counts each call, so a test can prove that a prompt happened
// as well as that none did. The fixture shares one prompter with each object from make_auth(), so
// the counts add up over several sign-ins in a test.
class ScriptedPrompter : public za::Prompter {
  public:
    std::string get_username() override {
        ++usernames;
        return "alice";
    }
    std::string get_password() override {
        ++passwords;
        return "correct horse";
    }
    int usernames = 0;
    int passwords = 0;
};

// A store that cannot be used, as with a locked keyring.
class LockedStore : public za::SecretStore {
  public:
    // Reading reports nothing kept instead of throwing, so a sign-in gets past the lookup and the
    // failure shows only when the new token is written.
    std::optional<std::string> read() override { return std::nullopt; }
    void write(const std::string&) override { throw za::CredentialStoreError("locked"); }
    void remove() override { throw za::CredentialStoreError("locked"); }
};

// Comparing parsed bodies makes the checks independent of key order and spacing. A body that is
// not JSON throws here and fails the test.
nlohmann::json body_of(const tandrel::test::RecordedRequest& request) {
    return nlohmann::json::parse(request.body);
}

class AuthFlows : public ::testing::Test {
  protected:
    // An exception here would fail the case before its body runs, so remove() has to accept a
    // keyring that holds nothing.
    void SetUp() override {
        tandrel::test::application();
        // Cases share the keyring when the binary runs them all in one go.
        za::KeychainStore().remove();
    }

    // A null store selects the real keychain. Each call builds a new object, as a new program run
    // would, so what carries over between two calls is the keyring, the token file and the
    // fixture's own members.
    std::shared_ptr<za::ZentrikAuth> make_auth(std::shared_ptr<za::SecretStore> store = nullptr) {
        za::ZentrikAuth::Parts parts;
        parts.settings.endpoint = server.endpoint();
        parts.settings.client_id = "testclient0123456789abcdef";
        parts.store = store ? store : std::make_shared<za::KeychainStore>();
        parts.prompter = prompter;
        parts.token_file = token_file;
        // The clock reads the fixture's `now` at each call, so a test moves time by assigning to
        // it. The lambda holds `this`, so the object must not use its clock after the fixture is
        // gone.
        parts.clock = [this] { return now; };
        return std::make_shared<za::ZentrikAuth>(std::move(parts));
    }
    // The stream is a temporary that is flushed and closed at the end of its statement, so the
    // whole text is on disk before the code under test looks for it.
    void write_token_file(const std::string& text) {
        std::filesystem::create_directories(token_file.parent_path());
        std::ofstream(token_file) << text;
    }
    // Reads through a store object of its own, so a check sees what was really kept and not
    // something the auth object holds in memory.
    std::optional<std::string> stored_token() { return za::KeychainStore().read(); }

    FakeIdentityProvider server;
    TempDir home;
    // Built from `home`, which therefore has to be declared before it.
    std::filesystem::path token_file = home / ".cache/zentrik/token";
    std::shared_ptr<ScriptedPrompter> prompter = std::make_shared<ScriptedPrompter>();
    std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
};

TEST_F(AuthFlows, FirstRunAsksOnceSignsInWithPasswordAndKeepsTheToken) {
    write_token_file("");  // an empty old file is no token
    // Scripted replies are used in the order they are pushed, one for each request a test expects.
    server.push_result("id-1", "refresh-1");
    const za::Json result = make_auth()->auth();

    EXPECT_EQ(result["IdToken"], "id-1");
    EXPECT_EQ(prompter->usernames, 1);
    EXPECT_EQ(prompter->passwords, 1);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The whole body is compared, so an additional field fails the test just as a wrong or missing
    // one does.
    EXPECT_EQ(body_of(requests[0]), nlohmann::json::parse(R"({"AuthFlow":"USER_PASSWORD_AUTH",
                "ClientId":"testclient0123456789abcdef",
                "AuthParameters":{"USERNAME":"alice","PASSWORD":"correct horse"}})"));
    EXPECT_EQ(stored_token(), "refresh-1");
    EXPECT_FALSE(std::filesystem::exists(token_file));
}

TEST_F(AuthFlows, SecondRunOnlyRefreshesAndLeavesTheCacheAlone) {
    za::KeychainStore().write("refresh-1");
    server.push_result("id-2");  // a refresh answer carries no refresh token
    const za::Json result = make_auth()->auth();

    EXPECT_EQ(result["IdToken"], "id-2");
    EXPECT_EQ(prompter->usernames + prompter->passwords, 0);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(body_of(requests[0]), nlohmann::json::parse(R"({"AuthFlow":"REFRESH_TOKEN_AUTH",
                "ClientId":"testclient0123456789abcdef",
                "AuthParameters":{"REFRESH_TOKEN":"refresh-1"}})"));
    // An answer without a refresh token must leave the kept one in place. Were it erased or
    // overwritten, the next run would have to ask for the password again.
    EXPECT_EQ(stored_token(), "refresh-1");
}

TEST_F(AuthFlows, OldTokenFileIsSentWithoutItsLineEndAndRemovedAfterTheNextPasswordSignIn) {
    write_token_file("tok\n");
    // The first reply rejects the token from the file, which forces the password sign-in that the
    // second reply answers.
    server.push(
        {400, R"({"__type":"NotAuthorizedException","message":"Refresh Token has expired"})", ""});
    server.push_result("id-3", "refresh-3");
    const za::Json result = make_auth()->auth();

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The file holds "tok\n", four bytes, and only the three bytes of "tok" may be sent.
    EXPECT_EQ(body_of(requests[0])["AuthParameters"]["REFRESH_TOKEN"], "tok");
    EXPECT_EQ(body_of(requests[1])["AuthFlow"], "USER_PASSWORD_AUTH");
    EXPECT_EQ(result["IdToken"], "id-3");
    EXPECT_EQ(stored_token(), "refresh-3");
    EXPECT_FALSE(std::filesystem::exists(token_file));
}

// An explicit refusal and an unreadable answer with status 200 are treated alike: both lead to one
// password sign-in whose token replaces the old one. A 500 is handled differently, as the outage
// test shows.
TEST_F(AuthFlows, RejectedRefreshAsksAgainAndReplacesTheToken) {
    const tandrel::test::CannedReply rejections[] = {
        {400, R"({"__type":"NotAuthorizedException","message":"Invalid Refresh Token"})", ""},
        {200, "not json at all", ""},
    };
    for (const auto& rejection : rejections) {
        SCOPED_TRACE(rejection.body);
        // Writes the old token again for each round. Otherwise the second round would begin with
        // "new-refresh" from the first, and the last check would pass without any replacement.
        za::KeychainStore().write("old-refresh");
        server.push(rejection);
        server.push_result("id-new", "new-refresh");
        // The prompter lives through both rounds, so the count is compared with its value before
        // the round: 0 to 1, then 1 to 2.
        const int asked = prompter->passwords;
        EXPECT_EQ(make_auth()->auth()["IdToken"], "id-new");
        EXPECT_EQ(prompter->passwords, asked + 1);
        EXPECT_EQ(stored_token(), "new-refresh");
    }
}

TEST_F(AuthFlows, ServiceOutageDuringRefreshReachesTheCallerWithoutAPrompt) {
    za::KeychainStore().write("refresh-1");
    // A 500 says nothing about the token, so the error goes to the caller after one request: no
    // password is asked and the kept token stays for a later try.
    server.push({500, R"({"__type":"InternalErrorException","message":"down"})", ""});
    EXPECT_THROW(make_auth()->auth(), za::ServiceError);
    EXPECT_EQ(prompter->passwords, 0);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(stored_token(), "refresh-1");
}

TEST_F(AuthFlows, ChallengesFailAndLeaveTheCacheUnchanged) {
    const std::pair<std::string, std::string> cases[] = {
        {"NEW_PASSWORD_REQUIRED", "Please change your password before authenticating."},
        {"SMS_MFA", "The SMS_MFA challenge is not supported"},
    };
    za::KeychainStore().write("kept");
    write_token_file("old-file-token\n");
    for (const auto& [challenge, text] : cases) {
        SCOPED_TRACE(challenge);
        // Each round starts with a rejected refresh, so that it is the password sign-in which
        // meets the challenge.
        server.push({400, R"({"__type":"NotAuthorizedException","message":"expired"})", ""});
        server.push(
            {200,
             R"({"ChallengeName":")" + challenge + R"(","ChallengeParameters":{},"Session":"s"})",
             ""});
        try {
            make_auth()->auth();
            // Reached only when nothing was thrown. An exception of another type is not caught
            // below and fails the test by itself.
            ADD_FAILURE() << "no error";
        } catch (const za::ChallengeError& e) {
            EXPECT_EQ(e.what(), text);
        }
        // A challenge yields no token, so neither place may change. That also lets the second
        // round start from the same state as the first.
        EXPECT_EQ(stored_token(), "kept");
        EXPECT_TRUE(std::filesystem::exists(token_file));
    }
}

TEST_F(AuthFlows, NoTerminalVariantWithNothingCachedIsSilentAndSendsNothing) {
    // auth() would prompt at this point. This variant returns an empty optional, and without a
    // token to refresh there is nothing to send either.
    EXPECT_FALSE(make_auth()->auth_no_terminal().has_value());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(prompter->usernames + prompter->passwords, 0);
}

TEST_F(AuthFlows, NoTerminalVariantWithRejectedTokenGivesNothingAndKeepsTheToken) {
    za::KeychainStore().write("refresh-1");
    server.push({400, R"({"__type":"NotAuthorizedException","message":"revoked"})", ""});
    EXPECT_FALSE(make_auth()->auth_no_terminal().has_value());
    EXPECT_EQ(prompter->passwords, 0);
    // No replacement was obtained, so the rejected token is left where it is for a later auth() to
    // deal with.
    EXPECT_EQ(stored_token(), "refresh-1");
}

TEST_F(AuthFlows, ProviderSignsInAgainOnlyAfterItsDeadline) {
    za::KeychainStore().write("refresh-1");
    server.push_result("id-1", "", 3600);
    server.push_result("id-2", "", 3600);
    auto auth = make_auth();
    // The first sign-in happens while the provider is made, so its deadline is known before any
    // token is asked for.
    za::AuthProvider provider = auth->auto_auth();
    const auto start = now;
    // A lifetime of 3600 s is used for nine tenths: 3600 * 0.9 = 3240 s.
    EXPECT_EQ(provider.deadline(), start + 3240s);

    // The deadline itself still counts as valid, so there is no second request at exactly 3240 s.
    // One millisecond later there is.
    now = start + 3240s;
    EXPECT_EQ(provider.id_token(), "id-1");
    EXPECT_EQ(server.requests().size(), 1u);
    now = start + 3240s + 1ms;
    EXPECT_EQ(provider.id_token(), "id-2");
    EXPECT_EQ(server.requests().size(), 2u);
    // The new deadline counts from the moment of the second sign-in, not from the old deadline.
    EXPECT_EQ(provider.deadline(), now + 3240s);
}

TEST_F(AuthFlows, NoTerminalProviderWithoutASignInSaysSo) {
    try {
        // The error comes from making the provider, not from the first use of its token.
        make_auth()->auto_auth_no_terminal();
        ADD_FAILURE() << "no error";
    } catch (const za::SignInRequiredError& e) {
        EXPECT_STREQ(e.what(), "sign-in required");
    }
    EXPECT_TRUE(server.requests().empty());
}

// The window links no terminal prompt: a rejected kept token there ends in "sign in with
// tandrel-auth", never in a password read from wherever the window was started.
TEST_F(AuthFlows, WithoutAPrompterARejectedTokenAsksNobodyAndSendsNoPassword) {
    za::KeychainStore().write("refresh-1");
    server.push({400, R"({"__type":"NotAuthorizedException","message":"revoked"})", ""});
    // The parts are filled by hand because make_auth() puts in the scripted prompter. The clock
    // keeps its default, as no time has to pass here.
    za::ZentrikAuth::Parts parts;
    parts.settings.endpoint = server.endpoint();
    parts.settings.client_id = "testclient0123456789abcdef";
    parts.store = std::make_shared<za::KeychainStore>();
    parts.prompter = std::make_shared<za::NoPrompter>();
    parts.token_file = token_file;
    try {
        std::make_shared<za::ZentrikAuth>(std::move(parts))->auth();
        ADD_FAILURE() << "no error";
    } catch (const za::SignInRequiredError& e) {
        EXPECT_EQ(e.reason(), za::NO_TERMINAL_TEXT);
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The single request is the refresh, which shows that no password sign-in was attempted after
    // the rejection.
    EXPECT_EQ(body_of(requests[0])["AuthFlow"], "REFRESH_TOKEN_AUTH");
    EXPECT_EQ(stored_token(), "refresh-1");
}

// The interval is nine tenths of ExpiresIn, at most `refresh` and at least 60 s. For example 1000
// s gives 900 s, 3600 s with a refresh of 600 s gives 600 s, and 10 s gives 9 s, which is raised
// to 60 s.
TEST(AuthReuseInterval, FollowsTheTokenLifetimeWithinSaneLimits) {
    struct Case {
        const char* result;
        std::chrono::seconds refresh;
        std::chrono::milliseconds interval;
    };
    // The lower limit wins over the upper one: a refresh of 0 s still gives 60 s. The huge values
    // guard the conversion, since 1e300 fits no integer type and 18446744073709551615 is too large
    // for a signed 64-bit one.
    const Case cases[] = {
        {R"({"ExpiresIn":3600})", 3600s, 3240s},
        {R"({"ExpiresIn":3600})", 600s, 600s},
        {R"({"ExpiresIn":1000})", 3600s, 900s},
        {R"({})", 3600s, 3240s},                    // missing: an hour assumed
        {R"({"ExpiresIn":0})", 3600s, 3240s},       // zero: the same
        {R"({"ExpiresIn":"3600"})", 3600s, 3240s},  // not a number: the same
        {R"({"ExpiresIn":10})", 3600s, 60s},        // never less than a minute
        {R"({"ExpiresIn":3600})", 0s, 60s},
        {R"({"ExpiresIn":1e300})", 3600s, 3600s},  // beyond any lifetime: the refresh decides
        {R"({"ExpiresIn":18446744073709551615})", 600s, 600s},
        {R"({"ExpiresIn":-1e300})", 3600s, 3240s},  // negative: an hour assumed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        EXPECT_EQ(za::reuse_interval(za::Json::parse(c.result), c.refresh), c.interval);
    }
}

// Whatever the body holds, the answer is a JSON object or a ServiceError saying why not.
TEST(AuthAnswer, AnythingButAJsonObjectIsAServiceError) {
    // The number 1e400 follows JSON grammar but is beyond a double, so it has to be reported like
    // any other unreadable body. Status 302 is refused although its body is a valid object. An
    // error reply is reported as its type, status and message.
    struct Case {
        int status;
        const char* body;
        const char* error;  // empty: read
    } cases[] = {
        {200, R"({"AuthenticationResult":{"ExpiresIn":3600}})", ""},
        {200, R"({"AuthenticationResult":{"ExpiresIn":1e400}})", "not JSON (status 200)"},
        {400, R"({"__type":"X","message":-1e400})", "not JSON (status 400)"},
        {200, R"([1])", "not a JSON object"},
        {200, "", "not JSON"},
        {302, "{}", "redirect"},
        {400, R"({"__type":"NotAuthorizedException","message":"no"})",
         "NotAuthorizedException; 400; no"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        try {
            const za::Json answer = za::read_answer(c.status, QByteArray(c.body));
            // Reaching this line means the body was read, so a row that names an error fails here.
            EXPECT_STREQ(c.error, "");
            EXPECT_TRUE(answer.is_object());
        } catch (const za::ServiceError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            // A search for an empty text succeeds in any message, so the check above cannot catch
            // an error in a row that expects none. This one does.
            EXPECT_NE(*c.error, 0) << e.what();
        }
    }
}

TEST_F(AuthFlows, TokenFileStaysWhenTheStoreCannotKeepTheNewToken) {
    write_token_file("tok\n");
    server.push({400, R"({"__type":"NotAuthorizedException","message":"expired"})", ""});
    server.push_result("id-1", "refresh-1");
    // The password sign-in succeeds and only the write fails. The old file may be removed only
    // after the store has accepted the new token, so it is still there.
    EXPECT_THROW(make_auth(std::make_shared<LockedStore>())->auth(), za::CredentialStoreError);
    EXPECT_TRUE(std::filesystem::exists(token_file));
}

// A locked keyring: the kept token is reported unreadable rather than missing, nothing is asked or
// sent, and signing out does not claim to have removed what it could not. (ctest gives every case
// a keyring of its own; this one stays locked.)
TEST_F(AuthFlows, LockedKeyringIsNeitherNothingKeptNorWrittenAfterAPassword) {
    // The token is written before the keyring is locked, so there really is something kept that
    // cannot be read.
    za::KeychainStore().write("refresh-1");
    tandrel::test::lock_keyring();
    auto auth = make_auth();
    // Returning false here would be taken for "nothing kept" and lead to a password prompt.
    EXPECT_THROW(auth->exists_cached_token(), za::CredentialStoreError);
    try {
        auth->auth();
        ADD_FAILURE() << "no error";
    } catch (const za::CredentialStoreError& e) {
        EXPECT_NE(std::string(e.what()).find("locked"), std::string::npos) << e.what();
    }
    EXPECT_THROW(auth->check_store_writable(), za::CredentialStoreError);
    EXPECT_THROW(za::KeychainStore().remove(), za::CredentialStoreError);
    EXPECT_EQ(prompter->usernames + prompter->passwords, 0);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AuthFlows, ClearRemovesTheTokenFromBothPlaces) {
    za::KeychainStore().write("refresh-1");
    write_token_file("tok\n");
    auto auth = make_auth();
    EXPECT_TRUE(auth->exists_cached_token());
    auth->clear_cached_token();
    EXPECT_FALSE(auth->exists_cached_token());
    EXPECT_FALSE(std::filesystem::exists(token_file));
    // An empty cache has an error type of its own, distinct from the CredentialStoreError of a
    // store that cannot be read.
    EXPECT_THROW(auth->get_cached_token(), za::NoCachedTokenError);
    auth->clear_cached_token();  // nothing left: still fine
}

// Signing out is not reported done while the old token file stays (here it cannot be removed).
TEST_F(AuthFlows, ClearSaysSoWhenTheOldTokenFileStays) {
    za::KeychainStore().write("refresh-1");
    // A folder with something in it now stands at the token file's path, and a plain remove fails
    // on it.
    std::filesystem::create_directories(token_file / "in-the-way");
    try {
        make_auth()->clear_cached_token();
        ADD_FAILURE() << "reported success";
    } catch (const za::AuthError& e) {
        // The message has to name the path, so the user can find what was left behind.
        EXPECT_NE(std::string(e.what()).find(token_file.string()), std::string::npos) << e.what();
    }
    EXPECT_FALSE(stored_token().has_value()) << "the store entry goes all the same";
}

// The download worker asks for tokens on its own thread, where no terminal may be used, while
// the GUI thread may be blocked waiting for that thread.
TEST_F(AuthFlows, TokenSourceServesADownloadThreadWithoutTheGuiThread) {
    try {
        // With nothing kept, making the source fails at once on the calling thread, before any
        // download thread is involved.
        za::make_id_token_source(make_auth());
        ADD_FAILURE() << "no error";
    } catch (const za::SignInRequiredError& e) {
        EXPECT_STREQ(e.what(), "sign-in required");
    }

    za::KeychainStore().write("refresh-1");
    auto source = za::make_id_token_source(make_auth());
    // Runs the source on a new thread and blocks this one until it ends. No event loop runs here
    // meanwhile, so a source that needed this thread would never finish.
    auto on_thread = [&source] {
        std::string outcome;
        std::unique_ptr<QThread> thread(QThread::create([&] {
            try {
                outcome = source(nullptr).toStdString();
            } catch (const std::exception& e) {
                // An exception must not leave the thread's function, so it is turned into text
                // that the test can compare.
                outcome = std::string("error: ") + e.what();
            }
        }));
        thread->start();
        thread->wait();
        return outcome;
    };
    // The reply is queued only after the source was made: making it looks for a kept token but
    // sends nothing.
    server.push_result("id-1", "", 3600);
    EXPECT_EQ(on_thread(), "id-1");
    EXPECT_EQ(on_thread(), "id-1");
    EXPECT_EQ(server.requests().size(), 1u);

    // One second past the 3240 s for which the first token is reused. No worker thread is running
    // while `now` changes.
    now += 3241s;
    server.push({400, R"({"__type":"NotAuthorizedException","message":"revoked"})", ""});
    EXPECT_EQ(on_thread(), "error: sign-in required");
    EXPECT_EQ(prompter->usernames + prompter->passwords, 0);
}

}  // namespace
