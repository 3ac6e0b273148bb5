#pragma once
// One call of the identity provider's JSON API: an HTTP POST to the regional endpoint, answered
// with a JSON document. Blocks the calling thread (which needs no running event loop of its own).
#include <atomic>
#include <chrono>
#include <string>

#include <QByteArray>
#include <QtGlobal>

#include <nlohmann/json.hpp>

#include "app/auth/auth_settings.h"
#include "net/limits.h"

namespace tandrel::app::zentrik_auth {

using Json = nlohmann::ordered_json;

inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT = net::IDENTITY_REQUEST_TIMEOUT;
inline constexpr qint64 MAX_ANSWER_BYTES = net::MAX_IDENTITY_ANSWER_BYTES;
inline constexpr std::chrono::milliseconds STOP_POLL = net::STOP_POLL_INTERVAL;

class IdentityProvider {
  public:
    // `endpoint_template` as in the settings ("{region}" is filled in per call).
    explicit IdentityProvider(std::string endpoint_template = DEFAULT_ENDPOINT,
                              std::chrono::milliseconds timeout = REQUEST_TIMEOUT);

    // Sends `args` to the operation `endpoint` (such as "InitiateAuth") of the service in `region`
    // and returns the parsed reply. Throws ConfigError (region or endpoint not acceptable, nothing
    // sent), NetworkError (no answer within the time-out, an answer over MAX_ANSWER_BYTES, or
    // `stop` was set: the request is abandoned within STOP_POLL), ServiceError (status 400 or
    // above, or not JSON).
    Json post(const std::string& endpoint, const Json& args, const std::string& region,
              const std::atomic_bool* stop = nullptr) const;

  private:
    std::string _endpoint_template;
    std::chrono::milliseconds _timeout;
};

// A complete answer of the service with its status: the JSON object it holds. Throws
// ServiceError for a redirect, a status of 400 or above, or a body that is not a JSON object.
Json read_answer(int status, const QByteArray& body);

// "<__type>; <status>; <message>" of an error reply.
std::string service_error_text(const Json& reply, int status);

}  // namespace tandrel::app::zentrik_auth
