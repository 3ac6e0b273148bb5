/*
 * Works out where the latest network-information file is, downloads it and ties it to the job, in
 * that order. plan_latest_network_info reads the settings and packs the outcome into a plan, so
 * the download needs nothing else and can run on another thread. The plan's id_token selects the
 * route: when empty, the address is fetched as it stands; when set, a token is obtained and
 * exchanged for a download URL first. The returned path then goes to use_downloaded_network_info,
 * which updates the job.
 */
#include "station/latest_network_info.h"

#include <QDir>
#include <QFile>
#include <QTemporaryFile>
#include <QUrl>

#include <chrono>
#include <memory>

#include "app/auth/auth_errors.h"
#include "app/auth/release_sign_in.h"
#include "app/background_processes/http_get.h"
#include "app/background_processes/part_file.h"
#include "app/background_processes/release.h"
#include "app/background_processes/server_settings.h"
#include "app/background_processes/sdk_selection.h"

namespace tandrel::station {

namespace {

// As the Update tab's download: the usual file's size when the server gives no length, and its
// texts for a server's refusal.
constexpr qint64 FALLBACK_TOTAL_BYTES = 132914;
constexpr const char* SERVER_ERROR_TEXT = "500: Server error";
constexpr const char* NOT_FOUND_TEXT = "400: File does not exist";

constexpr const char* WHAT_TO_DO =
    "Check the network connection and the server address in the settings, or name a "
    "network-information file in the job; then start the station again.";

}  // namespace

// Values other than LATEST_SDK1 count as SDK 2, the same choice plan_latest_network_info makes, so
// both are meant for the two latest sources only.
std::string latest_network_info_label(NetworkInfoSource which) {
    return which == NetworkInfoSource::LATEST_SDK1 ? "latest SDK 1" : "latest SDK 2";
}

NetworkInfoPlan plan_latest_network_info(NetworkInfoSource which) {
    const char* server_path =
        app::NETWORKINFO_DOWNLOAD_INFO[which == NetworkInfoSource::LATEST_SDK1 ? app::SDK_1_5_6
                                                                               : app::SDK_2_DEFAULT]
            .path;
    if (!app::zentrik_auth::release_downloads_enabled()) {
        const app::ServerAddress server =
            app::server_address(app::NETWORK_INFO_SERVER_KEY, app::NETWORK_INFO_SERVER_DEFAULT);
        if (!server.ok()) throw JobError(server.error.toStdString());
        const QString url = app::join_url(server.url, QString::fromLatin1(server_path)).toString();
        // The empty id_token makes the download use the address directly; the same URL doubles as
        // the recorded origin.
        return {url, {}, url, {}};
    }
    // The release service knows the files by their path on the file server.
    const QString key = QString::fromLatin1(server_path).mid(1);
    const app::ServerAddress service =
        app::server_address(app::RELEASE_SERVICE_KEY, app::RELEASE_SERVICE_DEFAULT);
    if (!service.ok()) throw JobError(service.error.toStdString());
    const auto explained = [](const app::zentrik_auth::SignInRequiredError& e) {
        return std::string(e.what()) + ": " + e.reason();
    };
    try {
        auto source = app::zentrik_auth::make_id_token_source();
        // The token source is moved into the lambda because it is called after this function has
        // returned, when the catch blocks below no longer apply. The lambda therefore has its own
        // handler, which puts the reason into the message, since the download reports only what().
        auto id_token = [source = std::move(source),
                         explained](const std::atomic_bool* stop) -> QString {
            try {
                return source(stop);
            } catch (const app::zentrik_auth::SignInRequiredError& e) {
                throw std::runtime_error(explained(e));
            }
        };
        return {key, std::move(id_token), app::release_url(service.url, key).toString(),
                service.url};
    } catch (const app::zentrik_auth::SignInRequiredError& e) {
        throw JobError(
            "Downloads come through the release service, which needs a signed-in "
            "account (tandrel-auth login): " +
            explained(e));
    } catch (const std::exception& e) {
        throw JobError(
            "Downloads come through the release service, but the signed-in account "
            "could not be read: " +
            std::string(e.what()));
    }
}

std::filesystem::path download_latest_network_info(const NetworkInfoPlan& plan,
                                                   const std::atomic_bool* stop,
                                                   const std::function<void(double)>& progress) {
    QString folder_error;
    const QString folder = app::private_download_folder(&folder_error);
    QTemporaryFile temp(QDir(folder).filePath(QStringLiteral("NetworkInfo-XXXXXX.bin")));
    // The file has to outlive `temp`, so automatic removal is off, and the failure path below must
    // delete the file itself.
    temp.setAutoRemove(false);
    if (folder.isEmpty() || !temp.open())
        throw JobError("Cannot create a file for the network information in the download folder: " +
                       (folder.isEmpty() ? folder_error : temp.errorString()).toStdString() +
                       ". Make the user's cache folder writable, or name a network-information "
                       "file in the job.");
    const QString path = temp.fileName();
    temp.close();
    bool keep = false;

    // The same requests, limits and error texts as the window's download worker.
    bool completed = false;
    QString error;
    try {
        QUrl url(plan.address, QUrl::StrictMode);
        if (plan.id_token) {
            QString token;
            try {
                token = plan.id_token(stop);
            } catch (const std::exception&) {
                // An exception that arrives while stop is set is taken as a cancel; rethrown as it
                // is, it would be reported as a failed download.
                if (stop && stop->load()) throw app::Canceled();
                throw;
            }
            url = app::get_download_url(plan.release_service, token, plan.address, stop);
        }
        app::PartFile part(path);
        if (stop && stop->load()) throw app::Canceled();
        qint64 total = FALLBACK_TOTAL_BYTES;
        qint64 written = 0;
        app::HttpGetOptions options;
        options.url = url;
        options.stop = stop;
        app::http_get(options, {[&total](std::optional<qint64> length) {
                                    if (length) total = *length;
                                },
                                [&](const QByteArray& chunk) {
                                    part.write(chunk);
                                    written += chunk.size();
                                    // Against the fallback total of 132914, 66457 bytes written
                                    // report 0.5. A total of 0 reports 1.0, which avoids dividing
                                    // by zero.
                                    if (progress)
                                        progress(total > 0 ? double(written) / double(total) : 1.0);
                                }});
        part.commit();
        completed = true;
    } catch (const app::Canceled&) {
    } catch (const app::HttpStatusError& e) {
        // A status of 503 gets the server text; one below 500, be it 403 or 404, gets the
        // not-found text.
        error = QString::fromLatin1(e.status() >= 500 ? SERVER_ERROR_TEXT : NOT_FOUND_TEXT);
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    // A stop seen here discards even a complete file. `part` went out of scope with the try block,
    // so it is already destroyed when the file is removed.
    if (completed && !(stop && stop->load())) keep = true;
    if (!keep) {
        QFile::remove(path);
        if (stop && stop->load()) throw app::Canceled();
        throw JobError(
            "The network information could not be downloaded from " + plan.source.toStdString() +
            ": " + (error.isEmpty() ? std::string("the download failed") : error.toStdString()) +
            ". No unit was touched. " + WHAT_TO_DO);
    }
    return path.toStdString();
}

void use_downloaded_network_info(Job& job, const std::filesystem::path& file,
                                 const QString& source) {
    // The digest is computed before the assignment, so a JobError from file_sha256 leaves the job
    // unchanged. network_info_source also stays as it was: job_to_json still writes the keyword,
    // and to_run takes the origin set below.
    job.network_info = JobImage{file, file_sha256(file)};
    job.network_info_origin = source.toStdString();
}

}  // namespace tandrel::station
