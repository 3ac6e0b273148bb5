// The HTTP client's own rules, where its users' tests cannot show them: compressed answers
// counted against the cap, the address check on every hop, and the deadline and stop flag while
// the server holds its answer back.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "net/http_client.h"
#include "tests/app/http/scripted_http_server.h"
#include "tests/support/application.h"

using namespace std::chrono_literals;
using tandrel::net::HttpClient;
using tandrel::net::HttpHandlers;
using tandrel::net::HttpOptions;
using tandrel::net::HttpOutcome;
using tandrel::net::HttpRequest;
using tandrel::net::HttpResult;
using tandrel::test::Route;
using tandrel::test::ScriptedHttpServer;

namespace tandrel::net {
void PrintTo(HttpOutcome outcome, std::ostream* os);
}

namespace {

using tandrel::test::application;

// A body that Qt unpacks itself ("deflate" is a zlib stream: qCompress without its size prefix).
Route deflated(const QByteArray& plain) {
    Route route = Route::ok(qCompress(plain, 9).mid(4));
    route.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("deflate")));
    return route;
}

const char* name(HttpOutcome outcome) {
    switch (outcome) {
        case HttpOutcome::COMPLETE:
            return "COMPLETE";
        case HttpOutcome::STOPPED:
            return "STOPPED";
        case HttpOutcome::TIMED_OUT:
            return "TIMED_OUT";
        case HttpOutcome::TOO_LARGE:
            return "TOO_LARGE";
        case HttpOutcome::REFUSED_URL:
            return "REFUSED_URL";
        default:
            return "another outcome";
    }
}

HttpRequest get(const ScriptedHttpServer& server, const char* path) {
    HttpRequest request;
    request.url = QUrl(server.url(path));
    return request;
}

// Before the fixture's members: the server needs the application object.
struct WithApplication {
    WithApplication() { application(); }
};

class HttpClientTest : public ::testing::Test, private WithApplication {
  protected:
    ScriptedHttpServer server;
};

// The cap holds for the bytes the caller gets, whatever the server announced: a small packed
// body that unpacks to more than the cap is stopped, and one under it is whole although its
// announced length counts only the packed bytes.
TEST_F(HttpClientTest, CompressedAnswerIsCountedUnpacked) {
    const QByteArray plain(50000, 'z');
    server.route("/packed", deflated(plain));
    struct Case {
        qint64 cap;
        HttpOutcome outcome;
    };
    for (const Case& c : {Case{1000, HttpOutcome::TOO_LARGE}, Case{60000, HttpOutcome::COMPLETE}}) {
        SCOPED_TRACE(c.cap);
        HttpOptions options;
        options.max_bytes = c.cap;
        qint64 delivered = 0;
        HttpHandlers handlers;
        handlers.on_chunk = [&delivered](const QByteArray& piece) { delivered += piece.size(); };
        const HttpResult result = HttpClient().send(get(server, "/packed"), options, handlers);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_LE(delivered, c.cap);
        if (c.outcome == HttpOutcome::COMPLETE) {
            EXPECT_EQ(delivered, plain.size());
        }
    }
}

// Every hop is checked before it is asked, and a refused one is never asked.
TEST_F(HttpClientTest, EveryHopIsCheckedAndARefusedOneIsNotAsked) {
    server.route("/a", Route::redirect(302, "/b"));
    server.route("/b", Route::redirect(307, "/c"));
    server.route("/c", Route::ok("secret"));
    std::vector<std::pair<QString, QString>> checked;
    HttpOptions options;
    options.max_bytes = 1000;
    options.max_redirects = 5;
    options.check_url = [&checked](const QUrl& from, const QUrl& to) {
        checked.emplace_back(from.path(), to.path());
        return to.path() != "/c";
    };
    const HttpResult result = HttpClient().send(get(server, "/a"), options);
    EXPECT_EQ(result.outcome, HttpOutcome::REFUSED_URL);
    EXPECT_EQ(result.refused_url.path(), "/c");
    EXPECT_EQ(result.url.path(), "/b");
    const std::vector<std::pair<QString, QString>> expected{{"", "/a"}, {"/a", "/b"}, {"/b", "/c"}};
    EXPECT_EQ(checked, expected);
    EXPECT_TRUE(server.requests_for("/c").empty());
    EXPECT_TRUE(result.body.isEmpty());
}

// A server that sends a little and then holds the rest back must not hold the caller: the
// overall deadline (with no inactivity time-out) and the stop flag each end the request.
TEST_F(HttpClientTest, HeldAnswerEndsAtTheDeadlineOrTheStopFlag) {
    server.route("/held", Route::ok(QByteArray(1000, 'h')).held_after(100));
    struct Case {
        const char* name;
        std::chrono::milliseconds deadline;
        bool stop_on_first_piece;
        HttpOutcome outcome;
    };
    for (const Case& c : {Case{"deadline", 300ms, false, HttpOutcome::TIMED_OUT},
                          Case{"stop", 0ms, true, HttpOutcome::STOPPED}}) {
        SCOPED_TRACE(c.name);
        std::atomic_bool stop{false};
        HttpOptions options;
        options.max_bytes = 10000;
        options.deadline = c.deadline;
        options.stop = &stop;
        HttpHandlers handlers;
        handlers.on_chunk = [&](const QByteArray&) {
            if (c.stop_on_first_piece) stop.store(true);
        };
        const HttpResult result = HttpClient().send(get(server, "/held"), options, handlers);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.status, 200);
        EXPECT_EQ(result.received, 100);
    }
    server.release();
}

}  // namespace

namespace tandrel::net {
void PrintTo(HttpOutcome outcome, std::ostream* os) {
    *os << name(outcome);
}
}  // namespace tandrel::net
