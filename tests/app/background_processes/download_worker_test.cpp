// The download worker against real servers on 127.0.0.1: python's static file server, a scripted
// server that misbehaves on purpose, and an HTTPS server with a certificate made for the test.
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QScopeGuard>
#include <QSettings>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "app/background_processes/file_downloader_worker.h"
#include "app/background_processes/part_file.h"
#include "app/background_processes/release.h"
#include "app/background_processes/server_settings.h"
#include "tests/app/http/python_http_server.h"
#include "tests/app/http/scripted_http_server.h"
#include "tests/support/application.h"
#include "tests/support/process_runner.h"

using namespace std::chrono_literals;
using tandrel::app::FileDownloaderWorker;
using tandrel::test::Route;
using tandrel::test::ScriptedHttpServer;
using tandrel::test::TempDir;

namespace {

using tandrel::test::application;

// The i / 251 term keeps the bytes from repeating every 256 positions: byte 0 is 0, but byte 256
// is (1792 + 1) & 0xff = 1. A block of 256 bytes that is lost, doubled or moved therefore changes
// the content.
QByteArray pattern(qsizetype size) {
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i) bytes[i] = char((i * 7 + i / 251) & 0xff);
    return bytes;
}

bool exists(const std::string& path) {
    return QFile::exists(QString::fromStdString(path));
}

// A file that cannot be opened gives a marker text, so it is not mistaken for an empty one.
QByteArray contents(const std::string& path) {
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// What the signals of one run added up to. `finished` stays false when the guard timer, and not
// the end of the worker's thread, stopped the wait.
struct Outcome {
    std::vector<double> progress;
    QStringList errors;
    int completed = 0;
    bool finished = false;
};

// Starts the worker and spins this thread's event loop until its thread ends. `on_progress`
// runs on this thread for every progress signal (a test can cancel from there).
Outcome run(FileDownloaderWorker& worker,
            std::function<void(FileDownloaderWorker&, const Outcome&)> on_progress = {}) {
    Outcome outcome;
    QEventLoop loop;
    // With `loop` as context object the handlers run on this thread although the worker emits from
    // its own, so `outcome` needs no lock. The connections end together with the loop.
    QObject::connect(&worker, &FileDownloaderWorker::progress, &loop, [&](double fraction) {
        outcome.progress.push_back(fraction);
        // Called after the value is recorded, so the callback sees the current progress as the
        // last element.
        if (on_progress) on_progress(worker, outcome);
    });
    QObject::connect(&worker, &FileDownloaderWorker::raisedError, &loop,
                     [&](const QString& text) { outcome.errors << text; });
    QObject::connect(&worker, &FileDownloaderWorker::completed, &loop,
                     [&] { ++outcome.completed; });
    // Queued signals arrive in the order they were emitted, so progress, errors and completion
    // have been handled by the time this one ends the loop.
    QObject::connect(&worker, &QThread::finished, &loop, [&] {
        outcome.finished = true;
        loop.quit();
    });
    QTimer::singleShot(20s, &loop, &QEventLoop::quit);  // guard only; a pass never waits this long
    worker.start();
    loop.exec();
    // After the guard timer the worker is still running and has to be cancelled, or the wait below
    // might not return. The wait is needed because the caller destroys the worker, and a QThread
    // must not be destroyed while it runs.
    if (!outcome.finished) worker.cancel_download();
    worker.wait();
    return outcome;
}

class DownloadWorker : public ::testing::Test {
  protected:
    // Before any member of a derived fixture: servers need the application object.
    DownloadWorker() { application(); }

    void SetUp() override {
        // Settings of this process go to the private folder, never to the user's.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           QString::fromStdString(dir.path()));
    }

    QString dest() const { return QString::fromStdString(dir.file("out.bin")); }
    std::string dest_path() const { return dir.file("out.bin"); }
    // Any file the download wrote beside its destination, whatever its name.
    bool part_left() const {
        // The dot at the end of the prefix leaves out "out.bin" itself and matches any longer name
        // that starts with it.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            if (entry.path().filename().string().starts_with("out.bin.")) return true;
        return false;
    }

    // To be called only after SetUp() has redirected the settings path, or the value would land in
    // the user's own settings. sync() writes it out, so that a QSettings object made by the worker
    // finds it.
    static void set_setting(const char* key, const QString& value) {
        QSettings settings("Zentrik", "Tandrel");
        settings.setValue(key, value);
        settings.sync();
    }

    TempDir dir{"tandrel-download"};
};

TEST_F(DownloadWorker, StaticServerFileArrivesWholeWithProgressToExactlyOne) {
    const QByteArray served = pattern(300000);  // several chunks
    tandrel::test::write_file(dir.file("NetworkInfo.bin"), served.toStdString());
    tandrel::test::PythonHttpServer server(dir.path());

    FileDownloaderWorker worker(nullptr, server.url("/NetworkInfo.bin"), dest());
    const Outcome outcome = run(worker);

    EXPECT_TRUE(outcome.errors.isEmpty()) << outcome.errors.join("|").toStdString();
    EXPECT_EQ(outcome.completed, 1);
    EXPECT_EQ(contents(dest_path()), served);
    EXPECT_FALSE(part_left());
    // At least two values are needed for the loop below to compare anything.
    ASSERT_GE(outcome.progress.size(), 2u);
    for (std::size_t i = 1; i < outcome.progress.size(); ++i)
        EXPECT_LT(outcome.progress[i - 1], outcome.progress[i]);
    // Exact comparison is right here: the last value is the full size divided by itself, which
    // gives 1.0 without rounding.
    EXPECT_EQ(outcome.progress.back(), 1.0);
}

TEST_F(DownloadWorker, StaticServerMissingFileIsNotFoundAndKeepsExistingFile) {
    tandrel::test::PythonHttpServer server(dir.path());
    tandrel::test::write_file(dest_path(), "previous");

    FileDownloaderWorker worker(nullptr, server.url("/absent.bin"), dest());
    const Outcome outcome = run(worker);

    // The text carries the worker's own code 400 for a file that is not there, whatever status the
    // server used. The 403 and 404 cases further down give the same text.
    EXPECT_EQ(outcome.errors, QStringList{"400: File does not exist"});
    EXPECT_EQ(outcome.completed, 0);
    EXPECT_EQ(contents(dest_path()), "previous");
    EXPECT_FALSE(part_left());
}

// Every way a download can fail: one error, no completion, the old file intact, no part file.
struct FailureCase {
    // Becomes the last part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    Route route;
    const char* error_contains;  // the exact text when exact is true
    bool exact;
    // Cases that do not test a stall use 30 s, longer than the 20 s guard in run(). A download
    // that hangs by mistake then shows up as unfinished and not as a timeout error.
    std::chrono::milliseconds inactivity;
};

// GoogleTest finds this by its name and signature. Without it a failing case would be printed as
// raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class DownloadFailure : public DownloadWorker, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DownloadFailure, ReportsOneErrorAndLosesNothing) {
    const FailureCase& c = GetParam();
    ScriptedHttpServer server;
    server.route("/file", c.route);
    tandrel::test::write_file(dest_path(), "previous");

    FileDownloaderWorker worker(nullptr, server.url("/file"), dest());
    worker.set_inactivity_timeout(c.inactivity);
    const Outcome outcome = run(worker);

    // Checked first, so that a run ended by the guard timer is not judged by the errors it had
    // collected up to then.
    ASSERT_TRUE(outcome.finished);
    ASSERT_EQ(outcome.errors.size(), 1);
    if (c.exact)
        EXPECT_EQ(outcome.errors[0], c.error_contains);
    else
        EXPECT_TRUE(outcome.errors[0].contains(c.error_contains))
            << outcome.errors[0].toStdString();
    EXPECT_EQ(outcome.completed, 0);
    EXPECT_EQ(contents(dest_path()), "previous");
    EXPECT_FALSE(part_left());
}

// Shared by many tests. It is const, so calls such as truncated_at() give a changed route and
// leave this one as it is.
const Route BODY = Route::ok(pattern(1000));

// Statuses 403 and 404 are reported as a missing file, 500 and 503 as a server error, and the
// other statuses by their number. The truncated body announces 1000 bytes and ends after 500. The
// stall cases use 300 ms, which the message shows as 0.3 s.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadFailure,
    ::testing::Values(
        FailureCase{"NotFound", Route::answer(404, "gone"), "400: File does not exist", true, 30s},
        FailureCase{"Forbidden", Route::answer(403, "no"), "400: File does not exist", true, 30s},
        FailureCase{"Unavailable", Route::answer(503, "busy"), "500: Server error", true, 30s},
        FailureCase{"InternalError", Route::answer(500, "oops"), "500: Server error", true, 30s},
        FailureCase{"NotModified", Route::answer(304, ""), "unexpected HTTP status 304", false,
                    30s},
        // No body, or only a part of one, is not the file.
        FailureCase{"NoContent", Route::answer(204, ""), "unexpected HTTP status 204", false, 30s},
        FailureCase{"PartialContent", Route::answer(206, pattern(500)),
                    "unexpected HTTP status 206", false, 30s},
        FailureCase{"Truncated", BODY.truncated_at(500), "incomplete: 500 of 1000 bytes", false,
                    30s},
        FailureCase{"BadLength", BODY.announcing("1000, 1000"), "unreadable content-length", false,
                    30s},
        FailureCase{"StallBeforeHeaders", BODY.silent_reply(), "No data from 127.0.0.1 for 0.3 s",
                    false, 300ms},
        FailureCase{"StallInBody", BODY.stalled_after(400), "No data from 127.0.0.1 for 0.3 s",
                    false, 300ms}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadWorker, WithoutLengthTheFractionUsesTheFallbackTotal) {
    ScriptedHttpServer server;
    server.route("/file", BODY.without_length());

    FileDownloaderWorker worker(nullptr, server.url("/file"), dest());
    const Outcome outcome = run(worker);

    EXPECT_EQ(outcome.completed, 1);
    EXPECT_TRUE(outcome.errors.isEmpty()) << outcome.errors.join("|").toStdString();
    ASSERT_FALSE(outcome.progress.empty());
    // Without a length the worker divides by a fixed total, so 1000 bytes give about 0.0075. The
    // last value can stay far below 1 although the download completes, so completion must be taken
    // from the signal and not from the fraction.
    EXPECT_DOUBLE_EQ(outcome.progress.back(), 1000.0 / 132914.0);
    EXPECT_EQ(contents(dest_path()), pattern(1000));
}

TEST_F(DownloadWorker, AsksForTheBodyAsStored) {
    ScriptedHttpServer server;
    server.route("/file", BODY);
    FileDownloaderWorker worker(nullptr, server.url("/file"), dest());
    run(worker);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // A compressed reply would have a content-length that counts compressed bytes, which could not
    // be compared with the bytes written.
    EXPECT_EQ(requests[0].headers.value("accept-encoding"), "identity");
    EXPECT_FALSE(requests[0].has("authorization"));
}

TEST_F(DownloadWorker, CancelBeforeStartSendsNothingAndCreatesNothing) {
    ScriptedHttpServer server;
    server.route("/file", BODY);
    FileDownloaderWorker worker(nullptr, server.url("/file"), dest());
    // The thread is not running yet, so the request to cancel has to be remembered, and start()
    // must not reset it.
    worker.cancel_download();
    const Outcome outcome = run(worker);
    EXPECT_TRUE(outcome.finished);
    EXPECT_TRUE(outcome.errors.isEmpty());
    EXPECT_EQ(outcome.completed, 0);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(exists(dest_path()));
    EXPECT_FALSE(part_left());
}

// A server that sends nothing more must not keep a cancel waiting for the inactivity limit.
TEST_F(DownloadWorker, CancelWhileWaitingForDataEndsPromptly) {
    ScriptedHttpServer server;
    // The reply stops before the first byte of the body, so no progress signal can offer a moment
    // to cancel.
    server.route("/file", BODY.stalled_after(0));
    tandrel::test::write_file(dest_path(), "previous");
    FileDownloaderWorker worker(nullptr, server.url("/file"), dest());
    worker.set_inactivity_timeout(10min);
    // Cancels from a third thread, as run() keeps this one busy. The jthread is declared after the
    // server and the worker, so it is joined before either of them is destroyed.
    std::jthread canceller([&] {
        // Waits until the request has arrived. An earlier cancel would only repeat the case of
        // cancelling before the start.
        if (server.wait_for_requests(1, 10s)) worker.cancel_download();
    });
    const Outcome outcome = run(worker);  // the 20 s guard is far below 10 min
    EXPECT_TRUE(outcome.finished);
    EXPECT_TRUE(outcome.errors.isEmpty());
    EXPECT_EQ(outcome.completed, 0);
    EXPECT_EQ(contents(dest_path()), "previous");
    EXPECT_FALSE(part_left());
}

TEST_F(DownloadWorker, CancelMidBodyWritesNoFurtherChunk) {
    ScriptedHttpServer server;
    // The server holds back everything after the first 1000 of 200000 bytes until release() is
    // called, so the download cannot finish before the cancel.
    server.route("/file", Route::ok(pattern(200000)).held_after(1000));
    FileDownloaderWorker worker(nullptr, server.url("/file"), dest());
    const Outcome outcome = run(worker, [&](FileDownloaderWorker& w, const Outcome& o) {
        // The size is 1 only for the first progress signal, so the cancel and the release happen
        // once. Their order matters: the remaining bytes must find the worker already cancelled.
        if (o.progress.size() == 1) {
            w.cancel_download();
            server.release();  // the rest arrives after the cancel
        }
    });
    EXPECT_TRUE(outcome.finished);
    EXPECT_TRUE(outcome.errors.isEmpty());
    EXPECT_EQ(outcome.completed, 0);
    ASSERT_FALSE(outcome.progress.empty());
    EXPECT_LT(outcome.progress.back(), 1.0);
    EXPECT_FALSE(exists(dest_path()));
    EXPECT_FALSE(part_left());
}

TEST_F(DownloadWorker, UnreachableServerReportsTheClientsMessage) {
    // Nothing listens on this port, so the connection is refused at once and no timeout is
    // involved.
    const quint16 port = tandrel::test::unused_port();
    FileDownloaderWorker worker(nullptr, QString("http://127.0.0.1:%1/file").arg(port), dest());
    const Outcome outcome = run(worker);
    ASSERT_EQ(outcome.errors.size(), 1);
    EXPECT_TRUE(outcome.errors[0].contains("refused", Qt::CaseInsensitive))
        << outcome.errors[0].toStdString();
    EXPECT_FALSE(exists(dest_path()));
}

TEST_F(DownloadWorker, UnwritableDestinationFailsBeforeAnyRequest) {
    ScriptedHttpServer server;
    server.route("/file", BODY);
    // The parent folder does not exist. The worker has to find this out before it contacts the
    // server, which the empty request list at the end confirms.
    const QString bad = QString::fromStdString(dir.file("no-such-folder/out.bin"));
    FileDownloaderWorker worker(nullptr, server.url("/file"), bad);
    const Outcome outcome = run(worker);
    ASSERT_EQ(outcome.errors.size(), 1);
    EXPECT_TRUE(outcome.errors[0].startsWith("Cannot write " + bad))
        << outcome.errors[0].toStdString();
    EXPECT_TRUE(server.requests().empty());
}

// Addresses that are not web addresses are refused rather than read (file:// would be).
TEST_F(DownloadWorker, OnlyWebAddressesAreFetched) {
    tandrel::test::write_file(dir.file("secret"), "local file");
    // No token is passed, so even a text that is no address is refused as such and not looked up
    // as a key of the release service.
    for (const QString& address : {QString("file://") + QString::fromStdString(dir.file("secret")),
                                   QString("ftp://127.0.0.1/x"), QString("not an address")}) {
        FileDownloaderWorker worker(nullptr, address, dest());
        const Outcome outcome = run(worker);
        ASSERT_EQ(outcome.errors.size(), 1) << address.toStdString();
        EXPECT_TRUE(outcome.errors[0].startsWith("Only http and https"));
        EXPECT_FALSE(exists(dest_path()));
    }
}

TEST_F(DownloadWorker, RedirectsAreFollowedWithinLimits) {
    ScriptedHttpServer server;
    // One redirect that works, one that leads to itself without end, and one that leaves the web
    // for a local file.
    server.route("/hop", Route::redirect(302, "/file"));
    server.route("/file", BODY);
    server.route("/loop", Route::redirect(302, "/loop"));
    server.route("/elsewhere", Route::redirect(301, "file:///etc/hostname"));
    {
        FileDownloaderWorker worker(nullptr, server.url("/hop"), dest());
        const Outcome outcome = run(worker);
        EXPECT_EQ(outcome.completed, 1);
        EXPECT_EQ(contents(dest_path()), pattern(1000));
    }
    {
        // The later blocks use destinations of their own, because the first one has already left a
        // complete file at dest().
        FileDownloaderWorker worker(nullptr, server.url("/loop"), dir.file("loop").c_str());
        const Outcome outcome = run(worker);
        ASSERT_EQ(outcome.errors.size(), 1);
        EXPECT_TRUE(outcome.errors[0].startsWith("Too many redirects"));
    }
    {
        FileDownloaderWorker worker(nullptr, server.url("/elsewhere"), dir.file("else").c_str());
        const Outcome outcome = run(worker);
        ASSERT_EQ(outcome.errors.size(), 1);
        EXPECT_TRUE(outcome.errors[0].contains("not an http or https address"));
        EXPECT_FALSE(exists(dir.file("else")));
    }
}

// A server that never says how long the body is, or announces too much, cannot fill the disk.
TEST_F(DownloadWorker, SizeLimitStopsABodyWithOrWithoutLength) {
    ScriptedHttpServer server;
    // Nothing announces this size, so the limit can take effect only by counting the bytes as they
    // arrive.
    server.route("/unannounced", Route::ok(pattern(5000)).without_length());
    // This reply announces 5000 bytes and sends none of them until release(), so the refusal has
    // to come from the announced length alone.
    server.route("/announced", Route::ok(pattern(5000)).held_after(0));
    tandrel::test::write_file(dest_path(), "previous");
    for (const char* path : {"/unannounced", "/announced"}) {
        SCOPED_TRACE(path);
        FileDownloaderWorker worker(nullptr, server.url(path), dest());
        worker.set_size_limit(1000);
        const Outcome outcome = run(worker);
        ASSERT_EQ(outcome.errors.size(), 1);
        EXPECT_TRUE(outcome.errors[0].contains("larger than 1000 bytes"))
            << outcome.errors[0].toStdString();
        EXPECT_EQ(outcome.completed, 0);
        EXPECT_EQ(contents(dest_path()), "previous");
        EXPECT_FALSE(part_left());
    }
    // Called after both runs, so the held body could not have played a part in the second refusal.
    server.release();
}

// Plain http is for this computer only, wherever the address comes from. 0.0.0.0 is no loopback
// name, yet a connection to it would stay on this machine: a test that must never send anything
// elsewhere, even when the rule is broken.
TEST_F(DownloadWorker, RedirectFromThisComputerToPlainHttpElsewhereIsRefused) {
    ScriptedHttpServer server;
    server.route(
        "/away",
        Route::redirect(302, "http://0.0.0.0:" + QByteArray::number(server.port()) + "/file"));
    server.route(
        "/home",
        Route::redirect(302, "http://localhost:" + QByteArray::number(server.port()) + "/file"));
    server.route("/file", BODY);
    {
        FileDownloaderWorker worker(nullptr, server.url("/away"), dest());
        const Outcome outcome = run(worker);
        ASSERT_EQ(outcome.errors.size(), 1);
        EXPECT_TRUE(outcome.errors[0].contains("plain http on another computer"))
            << outcome.errors[0].toStdString();
        EXPECT_FALSE(exists(dest_path()));
        // The address leads back to this same server, so if the redirect were followed the request
        // would be seen here.
        EXPECT_TRUE(server.requests_for("/file").empty());
    }
    // The same kind of redirect to "localhost" is followed, which shows that the host decides and
    // not the redirect itself.
    FileDownloaderWorker worker(nullptr, server.url("/home"), dest());
    EXPECT_EQ(run(worker).completed, 1);
    EXPECT_EQ(contents(dest_path()), pattern(1000));
}

// The download lands with owner-only access, and a link planted beside the destination under the
// old fixed name leads nowhere.
TEST_F(DownloadWorker, FileIsPrivateAndPlantedLinksAreNotFollowed) {
    ScriptedHttpServer server;
    server.route("/file", BODY);
    tandrel::test::write_file(dir.file("victim"), "victim");
    // The link points at a file with known content. If the download wrote through this name,
    // "victim" would be overwritten.
    std::filesystem::create_symlink(dir.file("victim"), dir.file("out.bin.part"));
    tandrel::test::write_file(dest_path(), "previous");
    ::chmod(dest_path().c_str(), 0644);

    FileDownloaderWorker worker(nullptr, server.url("/file"), dest());
    EXPECT_EQ(run(worker).completed, 1);

    EXPECT_EQ(contents(dest_path()), pattern(1000));
    EXPECT_EQ(contents(dir.file("victim")), "victim");
    struct stat info {};
    // lstat() does not follow links, so a link left at the destination would be seen as one and
    // fail the check for a regular file.
    ASSERT_EQ(::lstat(dest_path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The old file had mode 0644, so 0600 shows that its access rights were not carried over to
    // the new one.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The planted link matches the "out.bin." prefix itself, so it has to go before looking for
    // files that the worker left.
    std::filesystem::remove(dir.file("out.bin.part"));
    EXPECT_FALSE(part_left());
}

// The folder for downloaded network information is the user's alone.
TEST_F(DownloadWorker, PrivateDownloadFolderIsOwnerOnly) {
    const QByteArray saved = qgetenv("XDG_CACHE_HOME");
    // Puts the variable back even when an ASSERT leaves the test early, so that later cases in
    // this process are not affected.
    const auto restore = qScopeGuard([&] { qputenv("XDG_CACHE_HOME", saved); });
    qputenv("XDG_CACHE_HOME", QByteArray::fromStdString(dir.file("cache")));
    QString error;
    const QString folder = tandrel::app::private_download_folder(&error);
    ASSERT_FALSE(folder.isEmpty()) << error.toStdString();
    EXPECT_TRUE(folder.startsWith(QString::fromStdString(dir.file("cache"))));
    struct stat info {};
    ASSERT_EQ(::lstat(folder.toLocal8Bit().constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Opened up by mistake: made private again.
    ::chmod(folder.toLocal8Bit().constData(), 0777);
    // An existing folder is accepted and its mode tightened from 0777 to 0700, with the same path
    // returned.
    EXPECT_EQ(tandrel::app::private_download_folder(&error), folder);
    ASSERT_EQ(::lstat(folder.toLocal8Bit().constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A link in its place (to a folder someone else chose) is refused.
    std::filesystem::remove(folder.toStdString());
    std::filesystem::create_directory(dir.file("elsewhere"));
    std::filesystem::create_directory_symlink(dir.file("elsewhere"), folder.toStdString());
    // Cleared so that the text checked below can only come from this last call.
    error.clear();
    EXPECT_TRUE(tandrel::app::private_download_folder(&error).isEmpty());
    EXPECT_TRUE(error.contains("is not a folder")) << error.toStdString();
}

// The release service: a file key becomes a download address through an authenticated request;
// the token goes to the service and nowhere else.
class ReleaseService : public DownloadWorker {
  protected:
    void SetUp() override {
        // The base class has to run first, because it redirects the settings path to the private
        // folder. Only then may the service address be stored.
        DownloadWorker::SetUp();
        set_setting(tandrel::app::RELEASE_SERVICE_KEY, service.base());
        files.route("/blob/net.bin", BODY);
    }
    ScriptedHttpServer service;
    ScriptedHttpServer files;  // another port: another origin
};

TEST_F(ReleaseService, TokenGoesOnlyToTheServiceAndTheAnswerIsTheAddress) {
    // The service answers with the file's address as plain text. The line end after it must not
    // become part of the address.
    service.route("/v1/release/net/sdk2.bin",
                  Route::ok(files.url("/blob/net.bin").toUtf8() + "\n"));

    // With a token as the fourth argument, the second one is a key for the service and not an
    // address.
    FileDownloaderWorker worker(nullptr, "net/sdk2.bin", dest(), QString("id-token-123"));
    const Outcome outcome = run(worker);

    EXPECT_EQ(outcome.completed, 1) << outcome.errors.join("|").toStdString();
    EXPECT_EQ(contents(dest_path()), pattern(1000));
    const auto asked = service.requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].target, "/v1/release/net/sdk2.bin");
    // The header holds the bare token, without a scheme word such as "Bearer" before it.
    EXPECT_EQ(asked[0].headers.value("authorization"), "id-token-123");
    const auto fetched = files.requests();
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_FALSE(fetched[0].has("authorization"));
}

TEST_F(ReleaseService, RejectionFailsBeforeAnyFileRequest) {
    service.route("/v1/release/key", Route::answer(403, "denied"));
    FileDownloaderWorker worker(nullptr, "key", dest(), QString("tok"));
    const Outcome outcome = run(worker);
    // A refusal by the service gives the same text as a missing file, so the user sees no
    // difference between the two.
    EXPECT_EQ(outcome.errors, QStringList{"400: File does not exist"});
    EXPECT_TRUE(files.requests().empty());
    EXPECT_FALSE(exists(dest_path()));
    EXPECT_FALSE(part_left());
}

TEST_F(ReleaseService, RedirectKeepsTheTokenOnlyOnTheSameOrigin) {
    // A relative redirect stays on the same host and port, so the token may go along. The "other"
    // route leads to the second server, which differs in its port.
    service.route("/v1/release/same", Route::redirect(302, "/v1/moved"));
    service.route("/v1/moved", Route::ok(files.url("/blob/net.bin").toUtf8()));
    service.route("/v1/release/other", Route::redirect(302, files.url("/addr").toUtf8()));
    files.route("/addr", Route::ok(files.url("/blob/net.bin").toUtf8()));

    FileDownloaderWorker same(nullptr, "same", dest(), QString("tok"));
    EXPECT_EQ(run(same).completed, 1);
    FileDownloaderWorker other(nullptr, "other", dest(), QString("tok"));
    EXPECT_EQ(run(other).completed, 1);

    ASSERT_EQ(service.requests_for("/v1/moved").size(), 1u);
    EXPECT_EQ(service.requests_for("/v1/moved")[0].headers.value("authorization"), "tok");
    // Covers the redirected question at /addr as well as both downloads of the file, as all of
    // them go to the second server.
    for (const auto& request : files.requests())
        EXPECT_FALSE(request.has("authorization")) << request.target.toStdString();
}

TEST_F(ReleaseService, AnswerThatIsNoWebAddressIsRefused) {
    // The file really exists, so reading it would succeed and leave a result at dest(). Its
    // absence there then shows that the address was refused.
    tandrel::test::write_file(dir.file("secret"), "local");
    service.route("/v1/release/k", Route::ok(("file://" + dir.file("secret")).c_str()));
    FileDownloaderWorker worker(nullptr, "k", dest(), QString("tok"));
    const Outcome outcome = run(worker);
    ASSERT_EQ(outcome.errors.size(), 1);
    EXPECT_TRUE(outcome.errors[0].contains("not an http or https address"));
    EXPECT_FALSE(exists(dest_path()));
}

// The rule for plain http applies to an address named in the service's answer as well as to
// redirects. The port is that of the file server, so a request sent in spite of it would be
// recorded.
TEST_F(ReleaseService, AnsweredAddressWithPlainHttpElsewhereIsRefused) {
    // Not a loopback name, but a connection would stay on this machine (see above).
    service.route("/v1/release/k", Route::ok("http://0.0.0.0:" + QByteArray::number(files.port()) +
                                             "/blob/net.bin\n"));
    FileDownloaderWorker worker(nullptr, "k", dest(), QString("tok"));
    const Outcome outcome = run(worker);
    ASSERT_EQ(outcome.errors.size(), 1);
    EXPECT_TRUE(outcome.errors[0].contains("plain http to another computer"))
        << outcome.errors[0].toStdString();
    EXPECT_FALSE(exists(dest_path()));
    EXPECT_TRUE(files.requests().empty());
}

TEST_F(ReleaseService, PlainHttpServiceAddressElsewhereIsRefused) {
    set_setting(tandrel::app::RELEASE_SERVICE_KEY, "http://release.example.com");
    FileDownloaderWorker worker(nullptr, "k", dest(), QString("tok"));
    const Outcome outcome = run(worker);
    ASSERT_EQ(outcome.errors.size(), 1);
    // The message names the setting, so the user can tell which value has to be changed.
    EXPECT_TRUE(outcome.errors[0].contains(tandrel::app::RELEASE_SERVICE_KEY));
    EXPECT_TRUE(outcome.errors[0].contains("only https"));
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(ReleaseService, DownloadFileWritesTheBodyOrNothing) {
    tandrel::test::write_file(dest_path(), "previous");
    files.route("/missing", Route::answer(404, "x"));
    try {
        // Called directly, without a worker: it returns only when the body is written and throws
        // on failure. The exception carries the server's own status 404, not the code 400 found in
        // the worker's text.
        tandrel::app::download_file(QUrl(files.url("/missing")), dest());
        ADD_FAILURE() << "no error for 404";
    } catch (const tandrel::app::HttpStatusError& e) {
        EXPECT_EQ(e.status(), 404);
    }
    EXPECT_EQ(contents(dest_path()), "previous");
    tandrel::app::download_file(QUrl(files.url("/blob/net.bin")), dest());
    EXPECT_EQ(contents(dest_path()), pattern(1000));
    EXPECT_FALSE(part_left());
}

// HTTPS with a certificate trusted only inside this process.
TEST_F(DownloadWorker, HttpsDownloadWithTrustedCertificate) {
    const auto made = tandrel::test::make_test_certificate(QString::fromStdString(dir.path()));
    ScriptedHttpServer server(made.certificate, made.key);
    server.route("/file", BODY);

    {
        // This run has to come before trust_only(), which changes what the whole process trusts.
        // Afterwards the same address would be accepted.
        FileDownloaderWorker untrusted(nullptr, server.url("/file"), dest());
        const Outcome outcome = run(untrusted);
        ASSERT_EQ(outcome.errors.size(), 1);
        EXPECT_FALSE(exists(dest_path()));
    }
    tandrel::test::trust_only(made.certificate);
    FileDownloaderWorker worker(nullptr, server.url("/file"), dest());
    const Outcome outcome = run(worker);
    EXPECT_EQ(outcome.completed, 1) << outcome.errors.join("|").toStdString();
    EXPECT_EQ(contents(dest_path()), pattern(1000));
}

TEST_F(DownloadWorker, HttpsRedirectToPlainHttpIsRefused) {
    const auto made = tandrel::test::make_test_certificate(QString::fromStdString(dir.path()));
    // The certificate is trusted first, so that the connection succeeds and the redirect is what
    // gets refused.
    tandrel::test::trust_only(made.certificate);
    ScriptedHttpServer plain;
    plain.route("/file", BODY);
    ScriptedHttpServer secure(made.certificate, made.key);
    secure.route("/file", Route::redirect(302, plain.url("/file").toUtf8()));

    FileDownloaderWorker worker(nullptr, secure.url("/file"), dest());
    const Outcome outcome = run(worker);
    ASSERT_EQ(outcome.errors.size(), 1);
    EXPECT_TRUE(outcome.errors[0].contains("from https to plain http"));
    // Plain http to this computer is otherwise allowed. Coming from https it is refused all the
    // same, and before anything is sent.
    EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
