#pragma once
// "latest-sdk2" / "latest-sdk1": the network information is downloaded once when the station
// starts, the way the Update tab fetches its "latest" files (the network-information server, or
// the release service with the kept sign-in when the user chose it), into the user's private
// download folder, and that one file is programmed into every unit.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <QString>
#include <QUrl>

#include "app/background_processes/http_get.h"  // app::Canceled
#include "station/job.h"

namespace tandrel::station {

// Where the latest file of an SDK line comes from.
struct NetworkInfoPlan {
    QString address;  // URL, or release-service file key when id_token is set
    // Gives the current sign-in ID token on the download thread; empty for the plain file server.
    std::function<QString(const std::atomic_bool* stop)> id_token;
    QString source;        // recorded with every unit as the file's origin
    QUrl release_service;  // the service's base address when id_token is set
};

// Call on the application's thread: it reads the server settings and the kept sign-in there.
// Throws JobError saying what is wrong and what to do.
NetworkInfoPlan plan_latest_network_info(NetworkInfoSource which);

// Downloads the planned file into a new file of the private download folder (any thread).
// `progress` gets the fraction done. Returns the file's path. Throws app::Canceled once `stop`
// is set, JobError for any failure (the half-written file is gone then).
std::filesystem::path download_latest_network_info(
    const NetworkInfoPlan& plan, const std::atomic_bool* stop,
    const std::function<void(double fraction)>& progress = {});

// Points the job's network information at the downloaded file, with its digest and origin.
void use_downloaded_network_info(Job& job, const std::filesystem::path& file,
                                 const QString& source);

// "latest SDK 2" / "latest SDK 1" for messages.
std::string latest_network_info_label(NetworkInfoSource which);

}  // namespace tandrel::station
