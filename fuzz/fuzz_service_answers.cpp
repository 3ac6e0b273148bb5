// Arbitrary answers of the identity provider and of the release service: a sign-in result with a
// reuse time within its limits, or a ServiceError / AuthError; a download address that is http(s)
// and allowed, or a std::runtime_error quoting the answer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QCoreApplication>
#include <QUrl>

#include "app/auth/auth_errors.h"
#include "app/auth/zentrik_auth.h"
#include "app/background_processes/release.h"
#include "net/url_rules.h"

namespace {

namespace za = tandrel::app::zentrik_auth;

void check(bool condition) {
    if (!condition) std::abort();
}

// Values on both sides of 300, the bound sign_in_answer checks for an accepted answer.
constexpr int STATUSES[] = {200, 201, 204, 301, 302, 399, 400, 401, 403, 429, 500, 503, 599, 0};

void sign_in_answer(int status, std::chrono::seconds refresh, const QByteArray& body) {
    za::Json answer;
    try {
        answer = za::read_answer(status, body);
    } catch (const za::ServiceError& e) {
        // The error must carry the very status passed in.
        check(e.status() == status);
        return;
    }
    check(answer.is_object() && status < 300);
    const auto it = answer.find("AuthenticationResult");
    if (it == answer.end() || !it->is_object()) return;
    const za::Json& result = *it;
    const auto interval = za::reuse_interval(result, refresh);
    check(interval >= za::MIN_REFRESH_INTERVAL);
    // A refresh below the minimum raises this bound to the minimum, so the two checks together
    // then demand exactly MIN_REFRESH_INTERVAL.
    check(interval <= std::max<std::chrono::milliseconds>(refresh, za::MIN_REFRESH_INTERVAL));
    // A refused token is a valid outcome, but one that is returned must not be empty.
    try {
        check(!za::id_token_of(result).empty());
    } catch (const za::AuthError&) {
    }
}

void release_answer(const QByteArray& body) {
    QUrl url;
    try {
        // Exceptions not derived from std::runtime_error escape and end the run as a failure.
        url = tandrel::app::download_url_from_answer(body);
    } catch (const std::runtime_error&) {
        return;
    }
    check(url.isValid() && tandrel::net::is_web_url(url) && tandrel::net::is_allowed_web_url(url));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // QCoreApplication keeps references to argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "fuzz_service_answers";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    // Two bytes steer the run and the rest is the body, which may be empty.
    if (size < 2) return 0;
    const QByteArray body(reinterpret_cast<const char*>(data + 2),
                          static_cast<qsizetype>(size - 2));
    if (data[0] & 0x80) {
        release_answer(body);
    } else {
        // The top bit is clear here, so data[0] is 0 to 127; 16 % 14 = 2 picks 204.
        const int status = STATUSES[data[0] % std::size(STATUSES)];
        // Whole minutes, from 0 to 255 * 60 = 15300 seconds.
        sign_in_answer(status, std::chrono::seconds(data[1] * 60), body);
    }
    return 0;
}
