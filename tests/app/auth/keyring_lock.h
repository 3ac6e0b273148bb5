#pragma once
// Locks the test's own keyring (the Secret Service's default collection), as a screen lock or a
// session start without the login password leaves it.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QList>
#include <QVariant>

#include <stdexcept>

namespace tandrel::test {

inline void lock_keyring() {
    const auto service_call = [](const char* method) {
        return QDBusMessage::createMethodCall("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                              "org.freedesktop.Secret.Service", method);
    };
    QDBusMessage alias = service_call("ReadAlias");
    alias << QString("default");
    const QDBusReply<QDBusObjectPath> collection = QDBusConnection::sessionBus().call(alias);
    if (!collection.isValid() || collection.value().path() == "/")
        throw std::runtime_error("the test keyring has no default collection");
    QDBusMessage lock = service_call("Lock");
    lock << QVariant::fromValue(QList<QDBusObjectPath>{collection.value()});
    const QDBusMessage answer = QDBusConnection::sessionBus().call(lock);
    if (answer.type() != QDBusMessage::ReplyMessage)
        throw std::runtime_error("the test keyring could not be locked: " +
                                 answer.errorMessage().toStdString());
}

}  // namespace tandrel::test
