#pragma once
// A scripted identity provider on 127.0.0.1: answers each request with the next canned reply and
// records every request's method, path, headers and body.
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tandrel::test {

struct RecordedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

struct CannedReply {
    int status = 200;
    std::string body;
    std::string extra_headers;  // raw "Name: value\r\n" lines
};

class FakeIdentityProvider {
  public:
    FakeIdentityProvider();
    ~FakeIdentityProvider();
    FakeIdentityProvider(const FakeIdentityProvider&) = delete;
    FakeIdentityProvider& operator=(const FakeIdentityProvider&) = delete;

    std::uint16_t port() const { return _port; }
    // "http://127.0.0.1:<port>/"
    std::string endpoint() const;

    // Without a canned reply left, requests get a 500 that names the surprise.
    void push(CannedReply reply);
    // An InitiateAuth answer holding an authentication result with these tokens.
    void push_result(const std::string& id_token, const std::string& refresh_token = "",
                     int expires_in = 3600);
    std::vector<RecordedRequest> requests() const;

  private:
    void serve();
    void answer(int client);

    int _listener = -1;
    int _wake[2] = {-1, -1};
    std::uint16_t _port = 0;
    mutable std::mutex _mutex;
    std::deque<CannedReply> _replies;
    std::vector<RecordedRequest> _requests;
    std::thread _thread;
};

// An authentication result as the service sends it.
std::string authentication_result_body(const std::string& id_token,
                                       const std::string& refresh_token, int expires_in);

}  // namespace tandrel::test
