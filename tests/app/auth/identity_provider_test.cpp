// The call of the identity provider: what goes on the wire, and what each kind of answer becomes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/auth/auth_errors.h"
#include "app/auth/auth_settings.h"
#include "app/auth/identity_provider.h"
#include "tests/app/auth/fake_identity_provider.h"
#include "tests/support/application.h"

namespace za = tandrel::app::zentrik_auth;
using tandrel::test::FakeIdentityProvider;

namespace {

class AuthIdentityProvider : public ::testing::Test {
  protected:
    void SetUp() override { tandrel::test::application(); }
    za::Json secret_args() const {
        za::Json args;
        args["AuthFlow"] = "USER_PASSWORD_AUTH";
        args["ClientId"] = "abc123";
        args["AuthParameters"] = {{"USERNAME", "alice"}, {"PASSWORD", "hunter2-secret"}};
        return args;
    }
    FakeIdentityProvider server;
    za::IdentityProvider provider{server.endpoint()};
};

TEST_F(AuthIdentityProvider, PostsTheOperationWithItsHeadersAndJsonBody) {
    server.push({200, R"({"AuthenticationResult":{"IdToken":"id"}})", ""});
    const za::Json reply = provider.post("InitiateAuth", secret_args(), "us-east-1");

    EXPECT_EQ(reply["AuthenticationResult"]["IdToken"], "id");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/");
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/x-amz-json-1.1");
    EXPECT_EQ(requests[0].headers.at("x-amz-target"),
              "AWSCognitoIdentityProviderService.InitiateAuth");
    EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
    EXPECT_EQ(requests[0].body,
              R"({"AuthFlow":"USER_PASSWORD_AUTH","ClientId":"abc123","AuthParameters":)"
              R"({"USERNAME":"alice","PASSWORD":"hunter2-secret"}})");
}

// Each failing answer becomes a ServiceError whose text says what the service said, and never
// repeats what was sent.
TEST_F(AuthIdentityProvider, ErrorAnswersBecomeServiceErrors) {
    struct Case {
        int status;
        std::string body;
        std::string text;
        bool rejection;
    };
    const Case cases[] = {
        {400, R"({"__type":"NotAuthorizedException","message":"Incorrect username or password."})",
         "NotAuthorizedException; 400; Incorrect username or password.", true},
        {403, R"({"message":"no type"})", "; 403; no type", true},
        {200, "<html>captive portal</html>",
         "The identity provider's answer is not JSON (status 200)", true},
        {500, "Internal Server Error", "The identity provider's answer is not JSON (status 500)",
         false},
        {503, R"({"__type":"ServiceUnavailable","message":"later"})",
         "ServiceUnavailable; 503; later", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        server.push({c.status, c.body, ""});
        try {
            provider.post("InitiateAuth", secret_args(), "us-east-1");
            ADD_FAILURE() << "no error";
        } catch (const za::ServiceError& e) {
            EXPECT_EQ(e.what(), c.text);
            EXPECT_EQ(e.status(), c.status);
            EXPECT_EQ(e.is_rejection(), c.rejection);
            EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
        }
    }
}

TEST_F(AuthIdentityProvider, RedirectIsNotFollowedWithThePassword) {
    FakeIdentityProvider elsewhere;
    server.push({307, "{}", "Location: " + elsewhere.endpoint() + "\r\n"});
    EXPECT_THROW(provider.post("InitiateAuth", secret_args(), "us-east-1"), za::ServiceError);
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(AuthIdentityProvider, UnreachableServerIsANetworkErrorNotAnExit) {
    std::string closed_endpoint;
    {
        FakeIdentityProvider gone;
        closed_endpoint = gone.endpoint();
    }
    const za::IdentityProvider unreachable(closed_endpoint);
    EXPECT_THROW(unreachable.post("InitiateAuth", secret_args(), "us-east-1"), za::NetworkError);
}

// A listener that accepts but never answers: the backlog takes the connection.
class SilentServer {
  public:
    SilentServer() : _fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(_fd, 4) != 0 ||
            ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("silent test server cannot listen");
        _endpoint = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
    }
    ~SilentServer() { ::close(_fd); }
    const std::string& endpoint() const { return _endpoint; }

  private:
    int _fd;
    std::string _endpoint;
};

// Answers one request with a status line and headers, then body bytes: `burst` at once, then one
// byte every `interval` until `trickle` more were sent. Never closes the connection itself.
class TrickleServer {
  public:
    TrickleServer(std::string headers, std::size_t burst, int trickle,
                  std::chrono::milliseconds interval)
        : _fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(_fd, 4) != 0 ||
            ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("trickle test server cannot listen");
        _endpoint = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
        _thread = std::thread([=, this] {
            const int client = ::accept(_fd, nullptr, nullptr);
            if (client < 0) return;
            char request[4096];
            (void)::recv(client, request, sizeof request, 0);
            (void)::send(client, headers.data(), headers.size(), MSG_NOSIGNAL);
            const std::string chunk(64 * 1024, ' ');
            for (std::size_t sent = 0; sent < burst && !_done; sent += chunk.size())
                if (::send(client, chunk.data(), std::min(chunk.size(), burst - sent),
                           MSG_NOSIGNAL) <= 0)
                    break;
            for (int i = 0; i < trickle && !_done; ++i) {
                std::this_thread::sleep_for(interval);
                if (::send(client, " ", 1, MSG_NOSIGNAL) != 1) break;
            }
            while (!_done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::close(client);
        });
    }
    ~TrickleServer() {
        _done = true;
        ::shutdown(_fd, SHUT_RDWR);
        _thread.join();
        ::close(_fd);
    }
    const std::string& endpoint() const { return _endpoint; }

  private:
    int _fd;
    std::string _endpoint;
    std::atomic_bool _done{false};
    std::thread _thread;
};

// The time-out is told in the user's words, not the network library's "Operation canceled".
TEST_F(AuthIdentityProvider, StalledServerTimesOut) {
    const SilentServer silent;
    const za::IdentityProvider impatient(silent.endpoint(), std::chrono::milliseconds(200));
    try {
        impatient.post("InitiateAuth", secret_args(), "us-east-1");
        ADD_FAILURE() << "no error";
    } catch (const za::NetworkError& e) {
        EXPECT_NE(std::string(e.what()).find("identity provider did not answer within 0.2 s"),
                  std::string::npos)
            << e.what();
        EXPECT_EQ(std::string(e.what()).find("anceled"), std::string::npos) << e.what();
    }
}

// A server that keeps the connection alive with a byte now and then still meets the deadline.
TEST_F(AuthIdentityProvider, TricklingAnswerMeetsTheOverallDeadline) {
    const TrickleServer trickle("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{", 0, 100,
                                std::chrono::milliseconds(100));
    const za::IdentityProvider impatient(trickle.endpoint(), std::chrono::milliseconds(1000));
    const auto started = std::chrono::steady_clock::now();
    try {
        impatient.post("InitiateAuth", secret_args(), "us-east-1");
        ADD_FAILURE() << "no error";
    } catch (const za::NetworkError& e) {
        EXPECT_NE(std::string(e.what()).find("did not answer within 1 s"), std::string::npos)
            << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
}

// An endless answer, announced or not, is cut off at the limit instead of filling memory.
TEST_F(AuthIdentityProvider, OversizedAnswerIsNotRead) {
    const std::string headers[] = {"HTTP/1.1 200 OK\r\nContent-Length: 2000000000\r\n\r\n",
                                   "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"};
    for (const std::string& head : headers) {
        SCOPED_TRACE(head);
        const TrickleServer flood(head, 3 * za::MAX_ANSWER_BYTES, 0, {});
        const za::IdentityProvider provider_of_flood(flood.endpoint(), std::chrono::seconds(20));
        try {
            provider_of_flood.post("InitiateAuth", secret_args(), "us-east-1");
            ADD_FAILURE() << "no error";
        } catch (const za::NetworkError& e) {
            EXPECT_NE(std::string(e.what()).find("larger than 1048576 bytes"), std::string::npos)
                << e.what();
        }
    }
}

// A download being cancelled stops a sign-in under way instead of waiting out the time-out.
TEST_F(AuthIdentityProvider, StopEndsAStalledRequest) {
    const SilentServer silent;
    const za::IdentityProvider patient(silent.endpoint(), std::chrono::minutes(5));
    std::atomic_bool stop{false};
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.store(true);
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(patient.post("InitiateAuth", secret_args(), "us-east-1", &stop), za::NetworkError);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

// Where a password may go: only https, or plain http to this computer, and only to a host made
// from a real-looking region.
TEST(AuthEndpointSettings, OnlySecureOrLoopbackEndpointsAndRealRegions) {
    struct Case {
        std::string endpoint;
        std::string region;
        std::string url;  // empty: refused
    };
    const Case cases[] = {
        {za::DEFAULT_ENDPOINT, "us-east-1", "https://cognito-idp.us-east-1.amazonaws.com/"},
        {za::DEFAULT_ENDPOINT, "eu-central-2", "https://cognito-idp.eu-central-2.amazonaws.com/"},
        {za::DEFAULT_ENDPOINT, "us-gov-west-1", "https://cognito-idp.us-gov-west-1.amazonaws.com/"},
        {"http://127.0.0.1:8080/", "us-east-1", "http://127.0.0.1:8080/"},
        {"http://localhost:8080/", "us-east-1", "http://localhost:8080/"},
        {"http://[::1]:8080/", "us-east-1", "http://[::1]:8080/"},
        {"http://cognito-idp.{region}.amazonaws.com/", "us-east-1", ""},
        {"http://10.0.0.1/", "us-east-1", ""},
        {"ftp://127.0.0.1/", "us-east-1", ""},
        {"https://user:pw@idp.example/", "us-east-1", ""},
        {"cognito-idp.amazonaws.com", "us-east-1", ""},
        {za::DEFAULT_ENDPOINT, "evil.example/x?", ""},
        {za::DEFAULT_ENDPOINT, "us-east-1.evil.example#", ""},
        {za::DEFAULT_ENDPOINT, "US-EAST-1", ""},
        {za::DEFAULT_ENDPOINT, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.endpoint + " " + c.region);
        if (c.url.empty()) {
            EXPECT_THROW(za::endpoint_for_region(c.endpoint, c.region), za::ConfigError);
        } else {
            EXPECT_EQ(za::endpoint_for_region(c.endpoint, c.region).toString().toStdString(),
                      c.url);
        }
    }
}

TEST(AuthEndpointSettings, RefusedEndpointSendsNothing) {
    tandrel::test::application();
    FakeIdentityProvider server;
    const za::IdentityProvider provider(server.endpoint());
    EXPECT_THROW(provider.post("InitiateAuth", za::Json::object(), "us-east-1/../x"),
                 za::ConfigError);
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
