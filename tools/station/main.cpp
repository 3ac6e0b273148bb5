// tandrel-station: programs every Zentrik unit plugged in with one job, in parallel, without a
// display. Human lines by default, one JSON object per line with --json.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>
#include <QCoreApplication>
#include <QScopeGuard>
#include <QStandardPaths>

#include "common/logging.h"
#include "common/settings_identity.h"
#include "history/database_address.h"
#include "history/history_store.h"
#include "history/history_sync.h"
#include "station/latest_network_info.h"
#include "station/station.h"
#include "tools/cli/command_line.h"

using namespace tandrel::station;

namespace {

// A program ended by a signal exits with 128 plus the signal's number.
constexpr int EXIT_SIGNALLED = 128;

// Straight to the descriptor, whole lines, from whichever station thread reports; a reader that
// went away is not a reason to stop programming.
void write_all(int fd, std::string text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::atomic<bool> g_interrupted{false};
std::atomic<int> g_signal{0};

}  // namespace

// Sends the runs recorded here to the line's server, when one is set. A server that is away only
// leaves them waiting on this computer.
static void push_history() {
    try {
        const auto server = tandrel::history::configured_server();
        if (!server) return;
        auto local =
            tandrel::history::HistoryStore::open_local(tandrel::history::default_local_path());
        auto remote = tandrel::history::HistoryStore::open_server(*server);
        tandrel::history::push_waiting(*local, *remote);
    } catch (const std::exception& e) {
        write_all(2, std::string("tandrel-station: ") + e.what() +
                         " The runs wait on this computer; tandrel-history push sends them.\n");
    }
}

int main(int argc, char** argv) {
    // 1. Ctrl-C, SIGTERM and SIGHUP (a closed terminal or SSH session) are taken by one thread,
    //    so every other thread keeps programming until the station cancels it the safe way, tells
    //    the modules and records every result.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    tandrel::logging::setup();

    // 2. Options.
    std::string job_file;
    int slots = DEFAULT_SLOTS;
    bool once = false, json = false;
    CLI::App app("Zentrik production station: programs every unit plugged in with one job",
                 tandrel::cli::program_name(argc > 0 ? argv[0] : nullptr, "tandrel-station"));
    tandrel::cli::use_argparse_style(app);
    tandrel::cli::value_option(app, "--job", job_file, "JOB", "the job file (JSON)")->required();
    app.add_option("--slots", slots, "units programmed at once (default 16)")
        ->type_name("N")
        ->check(CLI::Range(1, MAX_SLOTS));
    tandrel::cli::switch_option(app, "--once", once,
                                "program the units present now, then exit (0 only if all passed)");
    tandrel::cli::switch_option(app, "--json", json, "one JSON object per line");
    tandrel::cli::parse_command_line(app, argc, argv);

    QCoreApplication qapp(argc, argv);
    QCoreApplication::setOrganizationName(tandrel::app::SETTINGS_ORGANISATION);
    QCoreApplication::setApplicationName(tandrel::app::SETTINGS_APPLICATION);

    std::thread signal_thread([&signals] {
        int sig = 0;
        sigwait(&signals, &sig);
        g_signal = sig;
        g_interrupted = true;
    });
    signal_thread.detach();

    // 3. The job, every image checked before any unit is touched; a "latest" network information
    //    is downloaded once, now, and that one file goes into every unit.
    Job job;
    tandrel::engine::Job images;
    std::filesystem::path downloaded;
    const auto remove_download = qScopeGuard([&downloaded] {
        std::error_code ec;
        if (!downloaded.empty()) std::filesystem::remove(downloaded, ec);
    });
    try {
        job = load_job(job_file);
        if (job.network_info_source == NetworkInfoSource::LATEST_SDK2 ||
            job.network_info_source == NetworkInfoSource::LATEST_SDK1) {
            const NetworkInfoPlan plan = plan_latest_network_info(job.network_info_source);
            if (!json)
                write_all(1, "Downloading the " +
                                 latest_network_info_label(job.network_info_source) +
                                 " network information from " + plan.source.toStdString() + "\n");
            try {
                downloaded = download_latest_network_info(plan, &g_interrupted);
            } catch (const tandrel::app::Canceled&) {
                write_all(2,
                          "tandrel-station: interrupted during the network-information "
                          "download; no unit was touched\n");
                return EXIT_SIGNALLED + g_signal;
            }
            use_downloaded_network_info(job, downloaded, plan.source);
        }
        // Read once, here: what every unit gets is these bytes, whatever happens to the files.
        images = prepare_station_job(job);
    } catch (const JobError& e) {
        write_all(2, std::string("tandrel-station: ") + e.what() + "\n");
        return 1;
    } catch (const tandrel::engine::JobError& e) {
        write_all(2, std::string("tandrel-station: ") + e.what() + "\n");
        return 1;
    }
    if (g_interrupted) return EXIT_SIGNALLED + g_signal;

    // 4. One event stream: the output lines come from the same events the station records
    //    every run from.
    StationOptions options;
    options.parallel = slots;
    options.once = once;
    options.locations = job.locations;
    options.unit.units_root =
        QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation).toStdString();
    options.records = RecordSettings{QStringLiteral("tandrel-station"), {}, {}};
    Station station(images, options, [&](const Event& event) {
        const std::string line = json ? tandrel::engine::event_json(event)
                                      : tandrel::engine::event_text(event);
        if (!line.empty()) write_all(1, line + "\n");
        if (event.kind == EventKind::RECORD && !event.recorded && json)
            write_all(2, "tandrel-station: " + event.record_error + "\n");
    });

    if (!json)
        write_all(1, "Station running job \"" + job.name + "\" with " + std::to_string(slots) +
                         " slots" + (once ? " (once)" : "") + "; Ctrl-C stops\n");
    station.start();

    // 5. Until every unit present at start has ended and been recorded (--once), or a signal.
    while (!g_interrupted) {
        if (once && station.wait_done(std::chrono::milliseconds(100))) break;
        if (!once) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    station.stop();  // every result is recorded before it returns
    const Summary summary = station.summary();
    if (summary.unrecorded > 0)
        write_all(2, "tandrel-station: " + std::to_string(summary.unrecorded) +
                         " run(s) could not be written to the history and wait in its outbox; "
                         "they go in at the next run that can write it\n");
    if (g_interrupted) return EXIT_SIGNALLED + g_signal;
    push_history();
    if (once && summary.passed + summary.failed + summary.cancelled == 0) {
        write_all(2, "tandrel-station: no Zentrik unit was plugged in; plug the units in first\n");
        return 1;
    }
    return summary.failed == 0 && summary.cancelled == 0 && summary.unrecorded == 0 ? 0 : 1;
}
