#pragma once
// The maker's release service: a file key is turned into a download address by an authenticated
// request, and the file is then fetched from that address without the credential.
#include <QString>
#include <QUrl>

#include <atomic>
#include <chrono>

#include "app/background_processes/http_get.h"

namespace tandrel::app {

inline constexpr const char* RELEASE_PATH = "/v1/release";
inline constexpr qint64 MAX_ADDRESS_REPLY = net::MAX_RELEASE_ADDRESS_REPLY;

// The service's address for `file_key` under `base`: BASE/v1/release/KEY. Throws
// std::runtime_error for an empty key.
QUrl release_url(const QUrl& base, const QString& file_key);

// Asks the release service at `base` for the download address of `file_key`, sending `id_token`
// as the "Authorization" header (the token itself, no scheme word). Throws HttpStatusError for
// 400-599 and std::runtime_error when the reply is not an http(s) address.
QUrl get_download_url(const QUrl& base, const QString& id_token, const QString& file_key,
                      const std::atomic_bool* stop = nullptr,
                      std::chrono::milliseconds inactivity_timeout = INACTIVITY_TIMEOUT);

// The download address in the service's answer: one http(s) address (plain http only to this
// computer). Throws std::runtime_error quoting the answer otherwise.
QUrl download_url_from_answer(const QByteArray& body);

// One GET of `url`, the whole body written to `output` (through a private file beside it). Throws
// like http_get; `output` is untouched unless the download completed.
void download_file(const QUrl& url, const QString& output);

}  // namespace tandrel::app
