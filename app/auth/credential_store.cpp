#include "app/auth/credential_store.h"

#include <qt6keychain/keychain.h>
#include <atomic>
#include <type_traits>

#include <QCoreApplication>
#include <QEventLoop>
#include <QtGlobal>
#if defined(Q_OS_LINUX)
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#endif

#include "app/auth/auth_errors.h"

namespace tandrel::app::zentrik_auth {

namespace {

struct Outcome {
    QKeychain::Error error = QKeychain::NoError;
    QString error_string;
    QString text;
};

// Runs a keychain job to its end and waits for it on a private event loop. QtKeychain queues all
// jobs through one executor on the application's thread, so the job lives there too: a job owned
// by another thread (a download thread) would be deleted under that executor.
template <typename JobType>
Outcome run(JobType* job, const std::string& key) {
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(QString::fromStdString(key));
    if (QCoreApplication* app = QCoreApplication::instance()) job->moveToThread(app->thread());

    Outcome outcome;
    std::atomic_bool done{false};
    QEventLoop loop;
    QObject::connect(job, &QKeychain::Job::finished, job, [&outcome, &done, &loop, job] {
        outcome.error = job->error();
        outcome.error_string = job->errorString();
        if constexpr (std::is_same_v<JobType, QKeychain::ReadPasswordJob>)
            outcome.text = job->textData();
        done = true;
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    QMetaObject::invokeMethod(
        job, [job] { job->start(); }, Qt::QueuedConnection);
    // Only the posted quit ends the loop, so `loop` outlives every use of it.
    while (!done) loop.exec();
    return outcome;
}

[[noreturn]] void fail(const Outcome& outcome, const char* action) {
    throw CredentialStoreError(
        std::string("The credential store is unavailable or locked: could not ") + action +
        " the sign-in token (" + outcome.error_string.toStdString() +
        "). Unlock your keyring or start a Secret Service (such as gnome-keyring), then try "
        "again.");
}

[[noreturn]] void fail_locked() {
    throw CredentialStoreError(
        "The keyring that keeps the sign-in is locked, so the kept sign-in cannot be read. Unlock "
        "your keyring (sign in to the desktop, or open your passwords and keys tool), then try "
        "again.");
}

// Whether the Secret Service holds our entry in a locked collection. QtKeychain reports such an
// entry as missing. False wherever the question cannot be asked.
bool entry_is_locked(const std::string& service, const std::string& key) {
#if defined(Q_OS_LINUX)
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage call =
        QDBusMessage::createMethodCall("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                       "org.freedesktop.Secret.Service", "SearchItems");
    qDBusRegisterMetaType<QMap<QString, QString>>();
    // The attributes QtKeychain gives its entries.
    QMap<QString, QString> attributes{{"server", QString::fromStdString(service)},
                                      {"user", QString::fromStdString(key)}};
    call << QVariant::fromValue(attributes);
    const QDBusMessage answer = bus.call(call, QDBus::Block, 10000);
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().size() != 2) return false;
    const auto paths = [](const QVariant& value) {
        QList<QDBusObjectPath> list;
        if (value.metaType() == QMetaType::fromType<QDBusArgument>())
            value.value<QDBusArgument>() >> list;
        else
            list = value.value<QList<QDBusObjectPath>>();
        return list;
    };
    return paths(answer.arguments().at(0)).isEmpty() && !paths(answer.arguments().at(1)).isEmpty();
#else
    (void)service;
    (void)key;
    return false;
#endif
}

}  // namespace

KeychainStore::KeychainStore(std::string service, std::string key)
    : _service(std::move(service)), _key(std::move(key)) {}

std::optional<std::string> KeychainStore::read() {
    const Outcome outcome =
        run(new QKeychain::ReadPasswordJob(QString::fromStdString(_service)), _key);
    if (outcome.error == QKeychain::EntryNotFound) {
        if (entry_is_locked(_service, _key)) fail_locked();
        return std::nullopt;
    }
    if (outcome.error != QKeychain::NoError) fail(outcome, "read");
    return outcome.text.toStdString();
}

void KeychainStore::write(const std::string& secret) {
    auto* job = new QKeychain::WritePasswordJob(QString::fromStdString(_service));
    job->setTextData(QString::fromStdString(secret));
    const Outcome outcome = run(job, _key);
    if (outcome.error != QKeychain::NoError) fail(outcome, "store");
}

void KeychainStore::remove() {
    const Outcome outcome =
        run(new QKeychain::DeletePasswordJob(QString::fromStdString(_service)), _key);
    if (outcome.error != QKeychain::EntryNotFound && outcome.error != QKeychain::NoError)
        fail(outcome, "remove");
    // A locked keyring answers "removed" and keeps the entry.
    if (entry_is_locked(_service, _key))
        throw CredentialStoreError(
            "The keyring that keeps the sign-in is locked, so the sign-in could not be removed. "
            "Unlock your keyring, then try again.");
}

void KeychainStore::check_writable() {
    KeychainStore probe(_service, _key + "-write-check");
    probe.write("x");
    probe.remove();
}

}  // namespace tandrel::app::zentrik_auth
