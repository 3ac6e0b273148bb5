#include "app/auth/credential_store.h"

#include <qt6keychain/keychain.h>
#include <QEventLoop>

#include "app/auth/auth_errors.h"

namespace tandrel::app::zentrik_auth {

namespace {

// Runs a keychain job to its end on a private event loop.
void run(QKeychain::Job& job, const std::string& key) {
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(QString::fromStdString(key));
    QEventLoop loop;
    bool done = false;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        done = true;
        loop.quit();
    });
    job.start();
    if (!done) loop.exec();
}

[[noreturn]] void fail(const QKeychain::Job& job, const char* action) {
    throw CredentialStoreError(
        std::string("The credential store is unavailable or locked: could not ") + action +
        " the sign-in token (" + job.errorString().toStdString() +
        "). Unlock your keyring or start a Secret Service (such as gnome-keyring), then try "
        "again.");
}

}  // namespace

KeychainStore::KeychainStore(std::string service, std::string key)
    : _service(std::move(service)), _key(std::move(key)) {}

std::optional<std::string> KeychainStore::read() {
    QKeychain::ReadPasswordJob job(QString::fromStdString(_service));
    run(job, _key);
    if (job.error() == QKeychain::EntryNotFound) return std::nullopt;
    if (job.error() != QKeychain::NoError) fail(job, "read");
    return job.textData().toStdString();
}

void KeychainStore::write(const std::string& secret) {
    QKeychain::WritePasswordJob job(QString::fromStdString(_service));
    job.setTextData(QString::fromStdString(secret));
    run(job, _key);
    if (job.error() != QKeychain::NoError) fail(job, "store");
}

void KeychainStore::remove() {
    QKeychain::DeletePasswordJob job(QString::fromStdString(_service));
    run(job, _key);
    if (job.error() == QKeychain::EntryNotFound || job.error() == QKeychain::NoError) return;
    fail(job, "remove");
}

}  // namespace tandrel::app::zentrik_auth
