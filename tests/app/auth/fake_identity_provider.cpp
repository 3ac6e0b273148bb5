#include "tests/app/auth/fake_identity_provider.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace tandrel::test {

namespace {

void send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::string authentication_result_body(const std::string& id_token,
                                       const std::string& refresh_token, int expires_in) {
    nlohmann::ordered_json result = {{"AccessToken", "access-" + id_token},
                                     {"ExpiresIn", expires_in},
                                     {"IdToken", id_token},
                                     {"TokenType", "Bearer"}};
    if (!refresh_token.empty()) result["RefreshToken"] = refresh_token;
    return nlohmann::ordered_json{{"AuthenticationResult", result}, {"ChallengeParameters", {}}}
        .dump();
}

FakeIdentityProvider::FakeIdentityProvider() {
    _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (_listener < 0 || ::bind(_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(_listener, 16) != 0 ||
        ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(_wake, O_CLOEXEC) != 0)
        throw std::runtime_error("fake identity provider: cannot listen on 127.0.0.1");
    _port = ntohs(address.sin_port);
    _thread = std::thread([this] { serve(); });
}

FakeIdentityProvider::~FakeIdentityProvider() {
    ::write(_wake[1], "x", 1);
    _thread.join();
    ::close(_listener);
    ::close(_wake[0]);
    ::close(_wake[1]);
}

std::string FakeIdentityProvider::endpoint() const {
    return "http://127.0.0.1:" + std::to_string(_port) + "/";
}

void FakeIdentityProvider::push(CannedReply reply) {
    const std::lock_guard lock(_mutex);
    _replies.push_back(std::move(reply));
}

void FakeIdentityProvider::push_result(const std::string& id_token,
                                       const std::string& refresh_token, int expires_in) {
    push({200, authentication_result_body(id_token, refresh_token, expires_in), ""});
}

std::vector<RecordedRequest> FakeIdentityProvider::requests() const {
    const std::lock_guard lock(_mutex);
    return _requests;
}

void FakeIdentityProvider::serve() {
    for (;;) {
        pollfd fds[2] = {{_listener, POLLIN, 0}, {_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int client = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        answer(client);
        ::close(client);
    }
}

void FakeIdentityProvider::answer(int client) {
    std::string data;
    char buffer[4096];
    std::size_t header_end = std::string::npos;
    std::size_t content_length = 0;
    RecordedRequest request;
    for (;;) {
        pollfd fd{client, POLLIN, 0};
        if (::poll(&fd, 1, 10000) <= 0) return;
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        data.append(buffer, static_cast<std::size_t>(n));
        if (header_end == std::string::npos) {
            header_end = data.find("\r\n\r\n");
            if (header_end == std::string::npos) continue;
            std::size_t line_start = 0;
            bool first = true;
            while (line_start < header_end) {
                const std::size_t line_end = data.find("\r\n", line_start);
                const std::string line = data.substr(line_start, line_end - line_start);
                line_start = line_end + 2;
                if (first) {
                    first = false;
                    const auto space = line.find(' ');
                    request.method = line.substr(0, space);
                    request.path = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
                    continue;
                }
                const auto colon = line.find(':');
                if (colon == std::string::npos) continue;
                request.headers[lower(line.substr(0, colon))] =
                    tandrel::strip(line.substr(colon + 1), " \t");
            }
            if (auto it = request.headers.find("content-length"); it != request.headers.end())
                content_length = std::stoul(it->second);
        }
        if (data.size() >= header_end + 4 + content_length) break;
    }
    request.body = data.substr(header_end + 4, content_length);

    CannedReply reply{500, R"({"__type":"UnexpectedRequest","message":"no reply scripted"})", ""};
    {
        const std::lock_guard lock(_mutex);
        _requests.push_back(request);
        if (!_replies.empty()) {
            reply = std::move(_replies.front());
            _replies.pop_front();
        }
    }
    send_all(client, "HTTP/1.1 " + std::to_string(reply.status) +
                         " Scripted\r\nContent-Type: application/x-amz-json-1.1\r\n"
                         "Content-Length: " +
                         std::to_string(reply.body.size()) + "\r\nConnection: close\r\n" +
                         reply.extra_headers + "\r\n" + reply.body);
}

}  // namespace tandrel::test
