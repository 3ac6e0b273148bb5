// tandrel-auth end to end: a terminal on a pty, a scripted identity provider, and the real
// credential store shared by the processes of one test.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <QSettings>
#include <nlohmann/json.hpp>

#include "app/auth/auth_settings.h"
#include "app/auth/credential_store.h"
#include "tests/app/auth/fake_identity_provider.h"
#include "tests/app/auth/keyring_lock.h"
#include "tests/support/application.h"
#include "tests/support/process_runner.h"

namespace za = tandrel::app::zentrik_auth;
using namespace std::chrono_literals;
using tandrel::test::FakeIdentityProvider;

namespace {

const std::string PROGRAM = TANDREL_AUTH_BIN;

// The program with a pty as its controlling terminal and standard streams.
class PtyChild {
  public:
    explicit PtyChild(std::vector<std::string> args) {
        if (::openpty(&_master, &_slave, nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        _pid = ::fork();
        if (_pid == 0) {
            ::setsid();
            ::ioctl(_slave, TIOCSCTTY, 0);
            ::dup2(_slave, 0);
            ::dup2(_slave, 1);
            ::dup2(_slave, 2);
            ::close(_master);
            if (_slave > 2) ::close(_slave);
            std::vector<char*> argv{const_cast<char*>(PROGRAM.c_str())};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(PROGRAM.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~PtyChild() {
        if (!_reaped) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
        ::close(_master);
        ::close(_slave);
    }

    // Reads the terminal until `needle` shows; false after `timeout`.
    bool wait_for(const std::string& needle, std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (_screen.find(needle, _seen) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
        }
        _seen = _screen.find(needle, _seen) + needle.size();
        return true;
    }
    void type(const std::string& text) {
        ASSERT_EQ(::write(_master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // The exit status (or 128 + signal); reads the rest of the output meanwhile.
    int wait_exit(std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                _reaped = true;
                while (read_some(0)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            read_some(50);
        }
        return -1;
    }
    const std::string& screen() const { return _screen; }
    bool echo_on() const {
        termios t{};
        ::tcgetattr(_slave, &t);
        return (t.c_lflag & ECHO) != 0;
    }

  private:
    bool read_some(int timeout_ms) {
        pollfd fd{_master, POLLIN, 0};
        if (::poll(&fd, 1, timeout_ms) <= 0 || !(fd.revents & POLLIN)) return false;
        char buffer[1024];
        const ssize_t n = ::read(_master, buffer, sizeof buffer);
        if (n <= 0) return false;
        _screen.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int _master = -1;
    int _slave = -1;
    pid_t _pid = -1;
    bool _reaped = false;
    std::string _screen;
    std::size_t _seen = 0;
};

class AuthCli : public ::testing::Test {
  protected:
    void SetUp() override {
        tandrel::test::application();
        za::KeychainStore().remove();
        QSettings settings(tandrel::app::SETTINGS_ORGANISATION, tandrel::app::SETTINGS_APPLICATION);
        settings.setValue(za::KEY_ENDPOINT, QString::fromStdString(server.endpoint()));
        settings.sync();
    }
    // Without a controlling terminal, output on pipes.
    tandrel::test::ProcessResult run_detached(const std::vector<std::string>& args,
                                              tandrel::test::ProcessOptions options = {}) {
        std::vector<std::string> all{"-w", PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        return tandrel::test::run_process("/usr/bin/setsid", all, options);
    }
    std::filesystem::path token_file() const {
        return std::filesystem::path(std::getenv("HOME")) / ".cache/zentrik/token";
    }

    FakeIdentityProvider server;
};

TEST_F(AuthCli, LoginOnATerminalHidesThePasswordAndAFreshProcessFindsTheSignIn) {
    std::filesystem::create_directories(token_file().parent_path());
    std::ofstream(token_file()) << "legacy\n";
    server.push_result("id-1", "refresh-1");
    {
        PtyChild login({"login"});
        ASSERT_TRUE(login.wait_for("Device manager username: ")) << login.screen();
        login.type("alice\n");
        ASSERT_TRUE(login.wait_for("Password: ")) << login.screen();
        login.type("pa55-word\n");
        EXPECT_EQ(login.wait_exit(), 0) << login.screen();
        EXPECT_NE(login.screen().find("alice"), std::string::npos);  // the name is echoed
        EXPECT_EQ(login.screen().find("pa55-word"), std::string::npos) << login.screen();
        EXPECT_TRUE(login.echo_on());
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto body = nlohmann::json::parse(requests[0].body);
    EXPECT_EQ(body["AuthParameters"]["USERNAME"], "alice");
    EXPECT_EQ(body["AuthParameters"]["PASSWORD"], "pa55-word");
    EXPECT_FALSE(std::filesystem::exists(token_file()));

    server.push_result("id-status");
    const auto status = run_detached({"status"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(status.out.find("refresh-1"), std::string::npos);
    EXPECT_EQ(status.out.find("id-status"), std::string::npos);

    server.push_result("id-2");
    const auto token = run_detached({"id-token"});
    EXPECT_EQ(token.exit_code, 0) << token.err;
    EXPECT_EQ(token.out, "id-2\n");
    ASSERT_EQ(server.requests().size(), 3u);
    for (int i : {1, 2})
        EXPECT_EQ(
            nlohmann::json::parse(server.requests()[i].body)["AuthParameters"]["REFRESH_TOKEN"],
            "refresh-1");

    const auto logout = run_detached({"logout"});
    EXPECT_EQ(logout.exit_code, 0) << logout.err;
    EXPECT_FALSE(za::KeychainStore().read().has_value());
    EXPECT_EQ(run_detached({"status"}).exit_code, 1);
}

TEST_F(AuthCli, CtrlCAtThePasswordPromptRestoresEcho) {
    PtyChild login({"login"});
    ASSERT_TRUE(login.wait_for("Device manager username: ")) << login.screen();
    login.type("alice\n");
    ASSERT_TRUE(login.wait_for("Password: ")) << login.screen();
    EXPECT_FALSE(login.echo_on());
    login.type("\x03");
    EXPECT_EQ(login.wait_exit(), 128 + SIGINT);
    EXPECT_TRUE(login.echo_on());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AuthCli, WithoutATerminalNothingIsPromptedOrSent) {
    const auto result = run_detached({"id-token"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("sign-in required"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("username"), std::string::npos) << result.err;
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AuthCli, UnavailableCredentialStoreIsReportedClearly) {
    tandrel::test::ProcessOptions no_bus;
    no_bus.unset_env = {"DISPLAY"};
    no_bus.env = {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"};
    for (const char* command : {"status", "login", "id-token"}) {
        SCOPED_TRACE(command);
        const auto result = run_detached({command}, no_bus);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.err.find("credential store is unavailable or locked"), std::string::npos)
            << result.err;
    }
    EXPECT_TRUE(server.requests().empty());
}

// A kept token that the identity provider turned down is no sign-in; an outage is not a verdict.
TEST_F(AuthCli, StatusAsksTheIdentityProviderWhetherTheKeptSignInStillHolds) {
    za::KeychainStore().write("refresh-old");
    server.push(
        {400, R"({"__type":"NotAuthorizedException","message":"Refresh Token has expired"})", ""});
    const auto rejected = run_detached({"status"});
    EXPECT_EQ(rejected.exit_code, 1);
    EXPECT_EQ(rejected.out.find("Signed in"), std::string::npos) << rejected.out;
    EXPECT_NE(rejected.out.find("Not signed in"), std::string::npos) << rejected.out;
    EXPECT_NE(rejected.out.find("tandrel-auth login"), std::string::npos) << rejected.out;

    server.push({503, R"({"__type":"ServiceUnavailable","message":"later"})", ""});
    const auto outage = run_detached({"status"});
    EXPECT_EQ(outage.exit_code, 1);
    EXPECT_EQ(outage.out.find("Signed in"), std::string::npos) << outage.out;
    EXPECT_NE(outage.err.find("could not confirm it"), std::string::npos) << outage.err;
    EXPECT_EQ(za::KeychainStore().read(), "refresh-old") << "a status check changes nothing";
}

// The old token file is read only as a small regular file: a FIFO or a device in its place must
// neither block nor flood `status`.
TEST_F(AuthCli, StatusIgnoresATokenFileThatIsNoRegularFile) {
    std::filesystem::create_directories(token_file().parent_path());
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"fifo", [&] { ASSERT_EQ(::mkfifo(token_file().c_str(), 0600), 0); }},
        {"link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", token_file()); }},
        {"huge",
         [&] {
             std::filesystem::resize_file((std::ofstream(token_file()), token_file()),
                                          100 * 1024 * 1024);
         }},
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        std::filesystem::remove(token_file());
        make();
        tandrel::test::ProcessOptions options;
        options.timeout = 20s;
        const auto result = run_detached({"status"}, options);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.out.find("Not signed in"), std::string::npos) << result.out;
        EXPECT_NE(result.err.find(token_file().string()), std::string::npos) << result.err;
    }
    EXPECT_TRUE(server.requests().empty());
}

// A locked keyring is said to be locked, never taken for "nothing kept", and no password is asked
// for or sent while the new sign-in could not be kept. (ctest gives every case a keyring of its
// own; this one stays locked.)
TEST_F(AuthCli, LockedKeyringIsToldApartAndNoPasswordIsSent) {
    za::KeychainStore().write("refresh-kept");
    tandrel::test::lock_keyring();
    for (const char* command : {"status", "id-token"}) {
        SCOPED_TRACE(command);
        const auto result = run_detached({command});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out.find("Not signed in"), std::string::npos) << result.out;
        EXPECT_NE(result.err.find("locked"), std::string::npos) << result.err;
    }
    PtyChild login({"login"});
    EXPECT_EQ(login.wait_exit(), 1) << login.screen();
    EXPECT_EQ(login.screen().find("Password"), std::string::npos) << login.screen();
    EXPECT_NE(login.screen().find("locked"), std::string::npos) << login.screen();
    EXPECT_TRUE(server.requests().empty());
}

// Nothing kept and a keyring that cannot take a new entry: the password is not asked for.
TEST_F(AuthCli, LoginChecksTheStoreCanKeepTheSignInBeforeAskingForThePassword) {
    tandrel::test::lock_keyring();
    PtyChild login({"login"});
    EXPECT_EQ(login.wait_exit(), 1) << login.screen();
    EXPECT_EQ(login.screen().find("Password"), std::string::npos) << login.screen();
    EXPECT_NE(login.screen().find("locked"), std::string::npos) << login.screen();
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AuthCli, RefusedSettingsSendNothing) {
    const std::pair<const char*, const char*> cases[] = {
        {za::KEY_ENDPOINT, "http://203.0.113.9/"},
        {za::KEY_REGION, "us-east-1.attacker.example/"},
    };
    for (const auto& [key, value] : cases) {
        SCOPED_TRACE(value);
        {
            QSettings settings(tandrel::app::SETTINGS_ORGANISATION,
                               tandrel::app::SETTINGS_APPLICATION);
            settings.clear();
            settings.setValue(za::KEY_ENDPOINT, QString::fromStdString(server.endpoint()));
            settings.setValue(key, value);
        }
        const auto result = run_detached({"id-token"});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.err.find(key), std::string::npos) << result.err;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AuthCli, CommandLineMistakesAreUsageErrors) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{}, {"sign-in"}, {"login", "extra"}}) {
        const auto result = tandrel::test::run_process(PROGRAM, args);
        EXPECT_EQ(result.exit_code, 2);
        EXPECT_NE(result.err.find("usage: tandrel-auth"), std::string::npos);
    }
}

}  // namespace
