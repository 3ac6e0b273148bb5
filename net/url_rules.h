#pragma once
// Which addresses a request may go to: https anywhere, plain http only to this computer.
#include <QString>
#include <QUrl>

namespace tandrel::net {

// True for localhost, 127.0.0.0/8 and ::1.
bool is_loopback_host(const QString& host);
// True for http and https addresses with a host.
bool is_web_url(const QUrl& url);
// True for https addresses, and for plain http ones only when they name this computer.
bool is_allowed_web_url(const QUrl& url);

}  // namespace tandrel::net
