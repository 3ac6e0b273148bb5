// The Update tab against a simulated module and a local HTTP server: downloads that program
// exactly the served file, downloads that fail and program nothing, the checks before a request,
// per-image bars, purge after an update, and a GUI thread that never freezes on a stalled server.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "app/auth/auth_errors.h"
#include "app/auth/release_sign_in.h"
#include "app/background_processes/file_downloader_worker.h"
#include "app/background_processes/part_file.h"
#include "app/background_processes/serial_worker.h"
#include "app/background_processes/server_settings.h"
#include "app/shell/main_window.h"
#include "app/update_tab/network_info_mode.h"
#include "app/update_tab/sdk_select_dialog.h"
#include "app/update_tab/update_tab_controller.h"
#include "engine/events.h"
#include "history/database_address.h"
#include "history/history_store.h"
#include "history/run_json.h"
#include "sim/sim_process.h"
#include "tests/app/http/scripted_http_server.h"
#include "tests/app/support/file_dialog.h"
#include "tests/app/support/window_driver.h"
#include "tests/ble/adapter_fixture.h"
#include "tests/devlog/test_support.h"
#include "tests/support/application.h"
#include "tests/support/process_runner.h"
#include "tests/support/wait.h"
#include "tools/device/xmodem_crc.h"
#include "ui_main.h"
#include "ui_networkVersionDialog.h"

using namespace std::chrono_literals;
using tandrel::app::MainWindow;
using tandrel::app::SerialWorker;
using tandrel::app::UiState;
using tandrel::sim::SimProcess;
using tandrel::test::Route;
using tandrel::test::ScriptedHttpServer;
using tandrel::test::TempDir;
using tandrel::test::wait_until;

namespace {

// Every run of the unit in this user's history, one JSON line each.
std::string unit_history(const QString& module_id) {
    auto store = tandrel::history::HistoryStore::open_local(tandrel::history::default_local_path());
    tandrel::history::RunFilter filter;
    filter.unit = module_id;
    std::string text;
    for (const auto& summary : store->list_runs(filter, 1000))
        text += tandrel::history::run_to_json_line(*store->find_run(summary.run_uuid)) + "\n";
    return text;
}

}  // namespace

namespace {

// The test's HOME, XDG folders and TMPDIR are its own (the test harness gives them).
QApplication& app() {
    return tandrel::test::application<QApplication>();
}

// Downloads of network information in this user's private download folder.
QStringList downloaded_files_left() {
    QString error;
    const QString folder = tandrel::app::private_download_folder(&error);
    EXPECT_FALSE(folder.isEmpty()) << error.toStdString();
    return QDir(folder).entryList({"NetworkInfo-*"}, QDir::Files);
}

QByteArray pattern(qsizetype size, int seed) {
    QByteArray bytes(size, '\0');
    for (qsizetype i = 0; i < size; ++i) bytes[i] = char((i * 13 + seed) & 0xff);
    return bytes;
}

QByteArray padded(QByteArray bytes) {
    bytes.append(QByteArray((128 - bytes.size() % 128) % 128, char(0xFF)));
    return bytes;
}

// One segment of a merged image file: its header (type, size, CRC) and body.
std::string merged_segment(int type, const std::string& body) {
    std::string h(16, '\0');
    h[2] = static_cast<char>(type);
    for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<char>(body.size() >> (8 * i));
    const auto bytes = [](const std::string& t) {
        return std::vector<std::uint8_t>(t.begin(), t.end());
    };
    const std::uint16_t crc =
        tandrel::device::calc_crc(bytes(body), tandrel::device::calc_crc(bytes(h)));
    h[14] = static_cast<char>(crc & 0xff);
    h[15] = static_cast<char>(crc >> 8);
    return h + body;
}

std::vector<QByteArray> stored_images(const std::string& folder) {
    std::vector<std::filesystem::path> paths;
    for (const auto& e : std::filesystem::directory_iterator(folder)) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    std::vector<QByteArray> images;
    for (const auto& p : paths)
        images.push_back(QByteArray::fromStdString(tandrel::test::read_file(p)));
    return images;
}

// A base constructed before any member: servers and timers need the application object.
struct AppFirst {
    AppFirst() { app(); }
};

class UpdateTab : public ::testing::Test, private AppFirst {
  protected:
    void SetUp() override {
        // The window lists only the simulators this test plugs in.
        setenv("TANDREL_VIRTUAL_PORTS", ports.file("ports").c_str(), 1);
        setenv("TANDREL_SYSFS_ROOT", "/nonexistent-sysfs", 1);
        // Every test starts from a first run's settings: the last window saved its own.
        QSettings settings("Zentrik", "Tandrel");
        settings.clear();
        settings.setValue(tandrel::app::NETWORK_INFO_SERVER_KEY, server.base());
        settings.sync();
        answers.on_dialog = [](QWidget* dialog) {
            auto* select = qobject_cast<tandrel::app::SDKSelectDialog*>(dialog);
            if (select) select->accept();
            return select != nullptr;
        };
        window = std::make_unique<MainWindow>();
        window->show();
    }

    void TearDown() override {
        window->close();
        window.reset();
    }

    // Plugs in a simulated module and connects to it with the panel's Connect, as the user would.
    void connect_module(std::vector<std::string> sim_args = {}) {
        sim_args.insert(sim_args.end(),
                        {"--images", images.path(), "--id", "0a1b2c3d4e", "--trace"});
        sim = std::make_unique<SimProcess>(sim_args, ports.file("ports"),
                                           files.file("sim-trace.txt"));
        ASSERT_TRUE(tandrel::test::press_connect(*window, QString::fromStdString(sim->port())));
        ASSERT_TRUE(wait_until([&] { return window->session().state() == UiState::CONNECTED; }))
            << console().toStdString();
        worker = window->session().worker();
        ASSERT_TRUE(worker);
        ASSERT_EQ(window->session().chip_type(), tandrel::device::CHIP_TYPE_MODULE);
        ASSERT_EQ(ui().lineEditDeviceId->text(), "0a1b2c3d4e");
    }

    bool programmed_and_idle() {
        return wait_until([&] {
            return window->session().state() != UiState::PROGRAMMING && worker &&
                   worker->state() == SerialWorker::SerialState::HOLD_BOOTLOADER;
        });
    }

    // The simulator's events ("log purged", "application started", ...) in order, without times.
    std::vector<std::string> sim_events() const {
        std::vector<std::string> events;
        std::istringstream lines(tandrel::test::read_file(files.file("sim-trace.txt")));
        for (std::string line; std::getline(lines, line);) {
            const auto at = line.find(" -- ");
            if (at != std::string::npos) events.push_back(line.substr(at + 4));
        }
        return events;
    }

    QString console() const { return window->_ui->activityConsole->toPlainText(); }
    Ui_main& ui() { return *window->_ui; }
    // "PASS" or "FAIL" while the Update tab shows a verdict, "" otherwise.
    QString verdict() {
        if (ui().lblUpdateVerdict->isHidden()) return {};
        return ui().lblUpdateVerdict->property("verdict").toString();
    }
    std::string unit_record(const QString& id = "0a1b2c3d4e") { return unit_history(id); }
    // The console's lines that hold `text`.
    QStringList console_lines_with(const QString& text) const {
        return console().split('\n').filter(text);
    }

    TempDir ports{"tandrel-ports"};
    TempDir images{"tandrel-images"};
    TempDir files{"tandrel-files"};
    ScriptedHttpServer server;
    tandrel::test::ModalAnswers answers;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<SimProcess> sim;
    QPointer<SerialWorker> worker;
};

TEST_F(UpdateTab, LatestNetworkInfoIsDownloadedThenProgrammedExactly) {
    const QByteArray served = pattern(5000, 3);
    server.route("/n2/ModuleNetworkConfig", Route::ok(served));
    connect_module();
    ui().networkInfoModeComboBox->setCurrentIndex(tandrel::app::LATEST_SDK2);

    window->update_tab().perform_update();
    ASSERT_TRUE(programmed_and_idle()) << console().toStdString();

    EXPECT_EQ(window->session().state(), UiState::CONNECTED);
    ASSERT_EQ(stored_images(images.path()), std::vector<QByteArray>{padded(served)});
    EXPECT_EQ(ui().progressBarNetworkInfo->maximum(), 5120);
    EXPECT_EQ(ui().progressBarNetworkInfo->value(), 5120);
    EXPECT_TRUE(console().contains("Downloading latest SDK 2 network information to temp file "));
    // Downloaded into a folder of this user's alone, not the shared temporary folder.
    QString folder_error;
    const QString folder = tandrel::app::private_download_folder(&folder_error);
    EXPECT_TRUE(console().contains("temp file " + folder + "/NetworkInfo-"))
        << console().toStdString();
    EXPECT_TRUE(console().contains(" ... done")) << console().toStdString();
    EXPECT_TRUE(answers.texts.isEmpty()) << answers.texts.join("|").toStdString();

    // The run's record: which file, from where, with its digest.
    const std::string record = unit_history("0a1b2c3d4e");
    EXPECT_NE(record.find("/n2/ModuleNetworkConfig"), std::string::npos) << record;
    EXPECT_NE(record.find("\"result\":\"pass\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"size\":5000"), std::string::npos) << record;
    EXPECT_EQ(downloaded_files_left(), QStringList{}) << "the temporary download stays behind";
}

struct FailedDownload {
    const char* name;
    Route route;
    const char* console_text;
};

void PrintTo(const FailedDownload& c, std::ostream* os) {
    *os << c.name;
}

class UpdateTabFailedDownload : public UpdateTab,
                                public ::testing::WithParamInterface<FailedDownload> {};

TEST_P(UpdateTabFailedDownload, ProgramsNothingAndStaysConnected) {
    server.route("/n2/ModuleNetworkConfig", GetParam().route);
    connect_module();
    ui().networkInfoModeComboBox->setCurrentIndex(tandrel::app::LATEST_SDK2);

    window->update_tab().perform_update();

    EXPECT_EQ(window->session().state(), UiState::CONNECTED);
    EXPECT_TRUE(console().contains(GetParam().console_text)) << console().toStdString();
    EXPECT_FALSE(console().contains(" ... done"));
    QThread::msleep(200);  // a wrongly queued update would start within this
    app().processEvents();
    EXPECT_TRUE(stored_images(images.path()).empty());
    EXPECT_TRUE(worker->isRunning());
    EXPECT_EQ(worker->state(), SerialWorker::SerialState::HOLD_BOOTLOADER);
    EXPECT_EQ(downloaded_files_left(), QStringList{});
    // The failure shows where the user looks: a box naming the unit and a FAIL on the tab.
    ASSERT_EQ(answers.texts.size(), 1);
    EXPECT_TRUE(answers.texts[0].contains("Unit 0a1b2c3d4e")) << answers.texts[0].toStdString();
    EXPECT_TRUE(answers.texts[0].contains("network information download failed"));
    EXPECT_TRUE(answers.texts[0].contains(GetParam().console_text));
    // In the record's words, as every other failure of a run.
    const QString reason = QStringLiteral("the network information could not be downloaded (");
    EXPECT_TRUE(answers.texts[0].contains("\n\nReason: " + reason))
        << answers.texts[0].toStdString();
    EXPECT_TRUE(console().contains("Error: " + reason)) << console().toStdString();
    EXPECT_TRUE(answers.texts[0].contains("What to do next: "));
    EXPECT_EQ(verdict(), "FAIL");
    EXPECT_TRUE(ui().lblUpdateVerdict->text().contains(GetParam().console_text))
        << ui().lblUpdateVerdict->text().toStdString();
    // ... and in the history, as a failed run of that unit with nothing programmed.
    const std::string record = unit_record();
    EXPECT_NE(record.find("\"result\":\"fail\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"failed_step\":\"network information download\""), std::string::npos)
        << record;
    EXPECT_NE(record.find(GetParam().console_text), std::string::npos) << record;
    EXPECT_NE(record.find("\"images\":[]"), std::string::npos) << record;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateTabFailedDownload,
    ::testing::Values(FailedDownload{"NotFound", Route::answer(404, "x"),
                                     "400: File does not exist"},
                      FailedDownload{"Unavailable", Route::answer(503, "x"), "500: Server error"},
                      FailedDownload{"Truncated", Route::ok(pattern(5000, 1)).truncated_at(1000),
                                     "incomplete: 1000 of 5000 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

// A server that stops sending: the window keeps serving events, and Cancel ends the wait.
TEST_F(UpdateTab, StalledDownloadNeverFreezesTheWindowAndCancelProgramsNothing) {
    server.route("/n2/ModuleNetworkConfig", Route::ok(pattern(5000, 1)).stalled_after(100));
    connect_module();
    ui().networkInfoModeComboBox->setCurrentIndex(tandrel::app::LATEST_SDK2);

    QElapsedTimer since_tick;
    qint64 longest_gap = 0;
    QTimer ticker;
    ticker.setInterval(20);
    QObject::connect(&ticker, &QTimer::timeout,
                     [&] { longest_gap = std::max(longest_gap, since_tick.restart()); });
    QElapsedTimer dialog_shown;
    answers.on_progress = [&](QWidget* dialog) {
        if (!dialog_shown.isValid()) {
            dialog_shown.start();
            since_tick.start();
            ticker.start();
        } else if (dialog_shown.elapsed() > 1500) {
            for (auto* button : dialog->findChildren<QPushButton*>())
                if (button->text() == "Cancel Download") button->click();
        }
        return true;
    };

    window->update_tab().perform_update();
    ticker.stop();

    EXPECT_TRUE(dialog_shown.isValid());
    EXPECT_LT(longest_gap, 300);
    EXPECT_TRUE(console().contains("cancelled\n")) << console().toStdString();
    EXPECT_EQ(window->session().state(), UiState::CONNECTED);
    EXPECT_TRUE(stored_images(images.path()).empty());
    EXPECT_EQ(worker->state(), SerialWorker::SerialState::HOLD_BOOTLOADER);
}

struct Refusal {
    const char* name;
    int mode;
    bool system_image;     // a real file in the system image field
    const char* manual;    // text of the network-information field in Manual mode
    const char* box_text;  // the first message box's text (prefix)
};

void PrintTo(const Refusal& c, std::ostream* os) {
    *os << c.name;
}

class UpdateTabRefusal : public UpdateTab, public ::testing::WithParamInterface<Refusal> {};

TEST_P(UpdateTabRefusal, SaysWhyAndProgramsNothing) {
    const Refusal& c = GetParam();
    connect_module();
    ui().networkInfoModeComboBox->setCurrentIndex(c.mode);
    if (c.system_image) {
        tandrel::test::write_file(files.file("sys.bin"), "system");
        ui().lineEditSystemImage->setText(QString::fromStdString(files.file("sys.bin")));
    }
    ui().lineEditNetworkUpdate->setText(c.manual);

    window->update_tab().perform_update();

    ASSERT_FALSE(answers.texts.isEmpty());
    EXPECT_TRUE(answers.texts[0].startsWith(c.box_text)) << answers.texts[0].toStdString();
    EXPECT_EQ(window->session().state(), UiState::CONNECTED);
    EXPECT_NE(verdict(), "PASS");
    EXPECT_TRUE(server.requests().empty());
    // Nothing to wait for: a programming wrongly started would have stored an image by now.
    QThread::msleep(200);
    app().processEvents();
    EXPECT_TRUE(stored_images(images.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateTabRefusal,
    ::testing::Values(
        Refusal{"NothingChosen", tandrel::app::SKIP, false, "", "No updates selected"},
        Refusal{"ManualEmpty", tandrel::app::MANUAL, false, "",
                "\"Manual\" network information needs a file"},
        // Not a pass with the system image alone: the user asked for network information.
        Refusal{"ManualEmptyBesideAnImage", tandrel::app::MANUAL, true, "  ",
                "\"Manual\" network information needs a file"},
        Refusal{"MissingFile", tandrel::app::MANUAL, false, "/no/such/netinfo.bin",
                "File not found: No such file or directory"},
        Refusal{"SystemImageAloneDeclined", tandrel::app::SKIP, true, "",
                "Programming a system image may overwrite the existing user app"}),
    [](const auto& info) { return std::string(info.param.name); });

struct AfterUpdate {
    const char* name;
    bool purge;
    bool boot;
    std::vector<std::string> events;  // what the module does after the image, in order
    UiState end;
};

void PrintTo(const AfterUpdate& c, std::ostream* os) {
    *os << c.name;
}

class UpdateTabAfterUpdate : public UpdateTab, public ::testing::WithParamInterface<AfterUpdate> {
  protected:
    // The simulator's purge and start events after the last image it received.
    std::vector<std::string> after_image() const {
        std::vector<std::string> after;
        for (const std::string& e : sim_events()) {
            if (e.rfind("image ", 0) == 0 && e.find(" received:") != std::string::npos) {
                after.clear();
            } else if (e == "log purged" || e == "application started") {
                after.push_back(e);
            }
        }
        return after;
    }
};

// Automatic purge and boot reach the module after the image, purge first; the window ends where
// the last of them leaves it.
TEST_P(UpdateTabAfterUpdate, PurgeThenBootReachTheModuleInOrder) {
    const AfterUpdate& c = GetParam();
    connect_module();
    tandrel::test::write_file(files.file("app.bin"), pattern(700, 5).toStdString());
    ui().networkInfoModeComboBox->setCurrentIndex(tandrel::app::SKIP);
    ui().lineEditUserApp->setText(QString::fromStdString(files.file("app.bin")));
    ui().checkBoxAutoPurge->setChecked(c.purge);
    ui().checkBoxAutoBoot->setChecked(c.boot);

    window->update_tab().perform_update();
    ASSERT_EQ(window->session().state(), UiState::PROGRAMMING);
    ASSERT_TRUE(wait_until([&] {
        return window->session().state() == c.end && after_image().size() == c.events.size() &&
               !stored_images(images.path()).empty();
    })) << console().toStdString();
    QThread::msleep(300);  // nothing more follows
    app().processEvents();

    EXPECT_EQ(after_image(), c.events);
    EXPECT_EQ(window->session().state(), c.end);
    EXPECT_EQ(stored_images(images.path()), std::vector<QByteArray>{padded(pattern(700, 5))});
    EXPECT_EQ(ui().progressBarUserApp->value(), 768);
    EXPECT_EQ(ui().tabWidget->currentWidget() == ui().tabDeviceOutput, c.boot);
    EXPECT_TRUE(answers.texts.isEmpty()) << answers.texts.join("|").toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateTabAfterUpdate,
    ::testing::Values(
        AfterUpdate{"Neither", false, false, {}, UiState::CONNECTED},
        AfterUpdate{"PurgeOnly", true, false, {"log purged"}, UiState::CONNECTED},
        AfterUpdate{"BootOnly", false, true, {"application started"}, UiState::BOOTING},
        AfterUpdate{
            "PurgeThenBoot", true, true, {"log purged", "application started"}, UiState::BOOTING}),
    [](const auto& info) { return std::string(info.param.name); });

// Update Device runs the engine's sequence: a purge that fails ends the run there, as it ends a
// station's, so the unit is not booted with its log still on it; it stays in its bootloader.
TEST_F(UpdateTabAfterUpdate, AFailedPurgeEndsTheRunBeforeTheBoot) {
    connect_module({"--purge-fail"});
    tandrel::test::write_file(files.file("app.bin"), pattern(700, 5).toStdString());
    ui().networkInfoModeComboBox->setCurrentIndex(tandrel::app::SKIP);
    ui().lineEditUserApp->setText(QString::fromStdString(files.file("app.bin")));
    ui().checkBoxAutoPurge->setChecked(true);
    ui().checkBoxAutoBoot->setChecked(true);

    window->update_tab().perform_update();
    ASSERT_TRUE(wait_until([&] {
        return !window->session().run_in_progress() && answers.texts.size() == 1;
    })) << console().toStdString();
    QThread::msleep(300);  // nothing more follows
    app().processEvents();

    EXPECT_EQ(after_image(), std::vector<std::string>{});
    EXPECT_EQ(stored_images(images.path()), std::vector<QByteArray>{padded(pattern(700, 5))});
    EXPECT_EQ(window->session().state(), UiState::CONNECTED);
    ASSERT_TRUE(window->session().worker());
    EXPECT_EQ(window->session().worker()->state(), SerialWorker::SerialState::HOLD_BOOTLOADER);
    EXPECT_NE(unit_record().find("\"failed_step\":\"purge\",\"error\":\"the module did not "
                                 "purge its log"),
              std::string::npos)
        << unit_record();
    EXPECT_EQ(verdict(), "FAIL");
}

// Disconnect during programming stops between blocks: the module hears the sender give up, the
// run is recorded as cancelled, and the same module can be programmed again at once.
TEST_F(UpdateTab, DisconnectDuringProgrammingCancelsAndTheModuleCanBeProgrammedAgain) {
    connect_module({"--baud", "115200"});
    const QByteArray image = pattern(48 * 1024, 7);
    tandrel::test::write_file(files.file("app.bin"), image.toStdString());
    ui().networkInfoModeComboBox->setCurrentIndex(tandrel::app::SKIP);
    ui().lineEditUserApp->setText(QString::fromStdString(files.file("app.bin")));
    ui().checkBoxAutoPurge->setChecked(false);
    ui().checkBoxAutoBoot->setChecked(false);

    window->update_tab().perform_update();
    ASSERT_TRUE(wait_until([&] { return ui().progressBarUserApp->value() >= 4096; }))
        << console().toStdString();
    ASSERT_EQ(window->session().state(), UiState::PROGRAMMING);
    QTest::mouseClick(ui().btnConnect, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return window->session().state() == UiState::DISCONNECTED; }, 5s));

    EXPECT_TRUE(console().contains("Programming cancelled\n")) << console().toStdString();
    const auto cancelled = [&] {
        const auto events = sim_events();
        return std::any_of(events.begin(), events.end(), [](const std::string& e) {
            return e.find("abandoned: cancelled by the sender") != std::string::npos;
        });
    };
    EXPECT_TRUE(wait_until(cancelled, 3s)) << tandrel::test::read_file(files.file("sim-trace.txt"));
    EXPECT_NE(unit_history("0a1b2c3d4e").find("\"result\":\"cancelled\""), std::string::npos);
    EXPECT_TRUE(stored_images(images.path()).empty());

    // Again, to the end.
    ASSERT_TRUE(tandrel::test::press_connect(*window, QString::fromStdString(sim->port())));
    ASSERT_TRUE(wait_until([&] { return window->session().state() == UiState::CONNECTED; }))
        << console().toStdString();
    worker = window->session().worker();
    window->update_tab().perform_update();
    ASSERT_EQ(window->session().state(), UiState::PROGRAMMING);
    ASSERT_TRUE(programmed_and_idle()) << console().toStdString();
    EXPECT_EQ(window->session().state(), UiState::CONNECTED);
    EXPECT_EQ(stored_images(images.path()), std::vector<QByteArray>{padded(image)});
    EXPECT_TRUE(answers.texts.isEmpty()) << answers.texts.join("|").toStdString();
}

// Unplugging the unit while it is programmed is a FAIL for that unit: its console line comes at
// once, the box names it and says how far it got, the panel keeps its ID while the box is open,
// and the Update tab keeps the failed bar beside a red verdict.
TEST_F(UpdateTab, UnplugDuringProgrammingIsAFailNamingTheUnit) {
    connect_module({"--baud", "115200"});
    tandrel::test::write_file(files.file("app.bin"), pattern(48 * 1024, 7).toStdString());
    ui().networkInfoModeComboBox->setCurrentIndex(tandrel::app::SKIP);
    ui().lineEditUserApp->setText(QString::fromStdString(files.file("app.bin")));
    ui().checkBoxAutoPurge->setChecked(false);
    ui().checkBoxAutoBoot->setChecked(false);

    QString box_text, id_while_open, console_while_open, status_while_open;
    answers.on_box = [&](QWidget* widget) {
        auto* box = static_cast<QMessageBox*>(widget);
        if (box_text.isEmpty()) {
            box_text = box->text();
            console_while_open = console();
        }
        // Held open until the worker's end has been dealt with, as a user reading it would.
        if (window->session().state() != UiState::DISCONNECTED) return true;
        id_while_open = ui().lineEditDeviceId->text();
        status_while_open = window->statusBar()->currentMessage();
        return false;
    };
    window->update_tab().perform_update();
    ASSERT_TRUE(wait_until([&] { return ui().progressBarUserApp->value() >= 4096; }))
        << console().toStdString();
    sim->stop();
    ASSERT_TRUE(wait_until([&] { return answers.texts.size() == 1; })) << console().toStdString();

    EXPECT_EQ(id_while_open, "0a1b2c3d4e");
    EXPECT_TRUE(
        box_text.startsWith("Unit 0a1b2c3d4e (registration code ZK7Q2M9D4X8B1N6V3C5T0W2H8): "
                            "the programming failed."))
        << box_text.toStdString();
    EXPECT_TRUE(
        box_text.contains(QRegularExpression("How far it got: app\\.bin: \\d+ of 49152 "
                                             "bytes sent\\.")))
        << box_text.toStdString();
    EXPECT_TRUE(box_text.contains("What to do next: ")) << box_text.toStdString();
    EXPECT_TRUE(console_while_open.contains("Error: ")) << console_while_open.toStdString();
    EXPECT_FALSE(status_while_open.startsWith("Connected")) << status_while_open.toStdString();
    // The result line and the error start lines of their own.
    for (const QString& line : console_lines_with("Unit 0a1b2c3d4e (registration code"))
        EXPECT_FALSE(line.contains("Programming")) << line.toStdString();
    for (const QString& line : console_lines_with("Error: "))
        EXPECT_FALSE(line.contains("Programming")) << line.toStdString();

    EXPECT_EQ(verdict(), "FAIL");
    EXPECT_TRUE(ui().lblUpdateVerdict->text().contains("Unit 0a1b2c3d4e"));
    EXPECT_TRUE(ui().lblUpdateVerdict->text().contains("Failed step: programming"));
    EXPECT_TRUE(ui().lblUpdateVerdict->text().contains("app.bin (user application)"));
    EXPECT_FALSE(ui().progressBarUserApp->isHidden());
    EXPECT_GE(ui().progressBarUserApp->value(), 4096);
    EXPECT_TRUE(ui().lineEditDeviceId->text().isEmpty()) << "cleared once the box was closed";
    // The record names the engine's step: the image that was going in.
    EXPECT_NE(unit_record().find("\"failed_step\":\"user application\",\"error\":\"unplugged\""),
              std::string::npos)
        << unit_record();
    EXPECT_NE(unit_record().find("\"result\":\"fail\""), std::string::npos) << unit_record();
}

// Unplugging a unit that passed is its normal end: a quiet console line, no box, and the PASS
// stays until the next unit connects.
TEST_F(UpdateTab, UnplugAfterPassGivesNoBox) {
    connect_module();
    tandrel::test::write_file(files.file("app.bin"), pattern(700, 5).toStdString());
    ui().networkInfoModeComboBox->setCurrentIndex(tandrel::app::SKIP);
    ui().lineEditUserApp->setText(QString::fromStdString(files.file("app.bin")));
    ui().checkBoxAutoPurge->setChecked(false);
    ui().checkBoxAutoBoot->setChecked(false);
    window->update_tab().perform_update();
    ASSERT_TRUE(programmed_and_idle()) << console().toStdString();
    EXPECT_EQ(verdict(), "PASS");
    EXPECT_TRUE(ui().lblUpdateVerdict->text().startsWith(
        "PASS  Unit 0a1b2c3d4e, registration code ZK7Q2M9D4X8B1N6V3C5T0W2H8\n"))
        << ui().lblUpdateVerdict->text().toStdString();

    sim->stop();
    ASSERT_TRUE(wait_until([&] { return window->session().state() == UiState::DISCONNECTED; }, 5s));
    QThread::msleep(200);  // a box would be up by now
    app().processEvents();
    EXPECT_TRUE(answers.texts.isEmpty()) << answers.texts.join("|").toStdString();
    EXPECT_EQ(console_lines_with("Unit 0a1b2c3d4e disconnected (").size(), 1)
        << console().toStdString();
    EXPECT_FALSE(console().contains("Error: "));
    EXPECT_EQ(verdict(), "PASS");
    EXPECT_FALSE(ui().progressBarUserApp->isHidden());

    // The next unit clears the last one's verdict and bars.
    connect_module();
    EXPECT_EQ(verdict(), "");
    EXPECT_TRUE(ui().progressBarUserApp->isHidden());
}

// Unplugging the unit while its log loads is a FAIL for that unit too, not the quiet end of an
// idle one.
TEST_F(UpdateTab, UnplugDuringALogLoadIsAFailNamingTheUnit) {
    devlog_test::Bytes log;
    for (std::uint32_t i = 0; i < 1500; ++i) {
        const auto entry =
            devlog_test::record(1700000000 + i, 4, 11, devlog_test::hex("2a 00 00 00"));
        log.insert(log.end(), entry.begin(), entry.end());
    }
    tandrel::test::write_file(files.file("device-log.bin"), std::string(log.begin(), log.end()));
    connect_module({"--log", files.file("device-log.bin"), "--baud", "115200"});

    window->logs_tab().log_load_device();
    ASSERT_EQ(window->session().state(), UiState::LOG_PROCESSING);
    ASSERT_TRUE(wait_until([&] { return worker->state() == SerialWorker::SerialState::LOG_LOAD; }));
    sim->stop();
    ASSERT_TRUE(wait_until([&] { return answers.texts.size() == 1; })) << console().toStdString();
    EXPECT_TRUE(answers.texts[0].startsWith("Unit 0a1b2c3d4e (registration code "))
        << answers.texts[0].toStdString();
    EXPECT_TRUE(answers.texts[0].contains("the log load failed")) << answers.texts[0].toStdString();
    EXPECT_EQ(verdict(), "FAIL");
    EXPECT_TRUE(ui().lblUpdateVerdict->text().contains("Failed step: log load"));
    EXPECT_TRUE(console_lines_with("disconnected (").isEmpty()) << console().toStdString();
}

// Retries are counted by the device library, not read from the console: a module that refuses
// two image commands is recorded with 2 retries, and still passes.
TEST_F(UpdateTab, RefusedImageCommandsAreRecordedAsRetries) {
    connect_module({"--fail-image-commands", "2"});
    tandrel::test::write_file(files.file("app.bin"), pattern(700, 5).toStdString());
    ui().networkInfoModeComboBox->setCurrentIndex(tandrel::app::SKIP);
    ui().lineEditUserApp->setText(QString::fromStdString(files.file("app.bin")));
    ui().checkBoxAutoPurge->setChecked(false);
    ui().checkBoxAutoBoot->setChecked(false);
    window->update_tab().perform_update();
    ASSERT_TRUE(programmed_and_idle()) << console().toStdString();
    EXPECT_NE(unit_record().find("\"result\":\"pass\""), std::string::npos) << unit_record();
    EXPECT_NE(unit_record().find("\"retries\":2,"), std::string::npos) << unit_record();
    EXPECT_EQ(console_lines_with(", 2 retries;").size(), 1) << console().toStdString();
    EXPECT_EQ(verdict(), "PASS");
    EXPECT_TRUE(answers.texts.isEmpty()) << answers.texts.join("|").toStdString();
}

// The purge after an update is the Device Logs tab's purge: the module's log is kept with its
// SHA-256 first. A purge that fails makes the run "programmed, purge failed", a FAIL.
struct PurgeAfter {
    const char* name;
    std::vector<std::string> sim_args;
    const char* result;
    const char* verdict;
};

void PrintTo(const PurgeAfter& c, std::ostream* os) {
    *os << c.name;
}

class UpdateTabPurgeAfter : public UpdateTab, public ::testing::WithParamInterface<PurgeAfter> {};

TEST_P(UpdateTabPurgeAfter, KeepsTheLogAndTheRecordTellsThePurge) {
    const PurgeAfter& c = GetParam();
    const auto log = devlog_test::concat(
        {devlog_test::record(1700000000, 4, 11, devlog_test::hex("2a 00 00 00")),
         devlog_test::record(1700000004, 0, 50)});
    const QByteArray log_bytes(reinterpret_cast<const char*>(log.data()), qsizetype(log.size()));
    tandrel::test::write_file(files.file("device-log.bin"), log_bytes.toStdString());
    std::vector<std::string> args{"--log", files.file("device-log.bin")};
    args.insert(args.end(), c.sim_args.begin(), c.sim_args.end());
    connect_module(args);
    tandrel::test::write_file(files.file("app.bin"), pattern(700, 5).toStdString());
    ui().networkInfoModeComboBox->setCurrentIndex(tandrel::app::SKIP);
    ui().lineEditUserApp->setText(QString::fromStdString(files.file("app.bin")));
    ui().checkBoxAutoPurge->setChecked(true);
    ui().checkBoxAutoBoot->setChecked(false);

    window->update_tab().perform_update();
    ASSERT_TRUE(wait_until([&] {
        return !window->session().run_in_progress() && programmed_and_idle();
    })) << console().toStdString();
    ASSERT_TRUE(wait_until([&] { return window->session().state() == UiState::CONNECTED; }));

    // The copy, named in the console with its digest, holds the log exactly.
    const QString sha = QString::fromLatin1(
        QCryptographicHash::hash(log_bytes, QCryptographicHash::Sha256).toHex());
    const QStringList kept = console_lines_with("Module log kept before purge: ");
    ASSERT_EQ(kept.size(), 1) << console().toStdString();
    EXPECT_TRUE(kept[0].contains(sha)) << kept[0].toStdString();
    const QString copy = kept[0].section("Module log kept before purge: ", 1).section(" (", 0, 0);
    EXPECT_TRUE(copy.contains("/units/0a1b2c3d4e/")) << copy.toStdString();
    EXPECT_EQ(QByteArray::fromStdString(tandrel::test::read_file(copy.toStdString())), log_bytes);

    EXPECT_NE(unit_record().find(std::string("\"result\":\"") + c.result + "\""), std::string::npos)
        << unit_record();
    // The run in the history names the copy and its digest, whether the purge went well or not.
    EXPECT_NE(unit_record().find("{\"copy_path\":\"" + copy.toStdString() +
                                 "\",\"copy_sha256\":\"" + sha.toStdString() + "\"}"),
              std::string::npos)
        << unit_record();
    EXPECT_EQ(verdict(), c.verdict);
    if (std::string(c.verdict) == "FAIL") {
        ASSERT_EQ(answers.texts.size(), 1);
        EXPECT_TRUE(answers.texts[0].startsWith("Unit 0a1b2c3d4e (registration code "))
            << answers.texts[0].toStdString();
        EXPECT_TRUE(answers.texts[0].contains("the purge failed"));
        EXPECT_TRUE(answers.texts[0].contains("Every image was programmed (app.bin)"));
        EXPECT_TRUE(ui().lblUpdateVerdict->text().contains("Failed step: purge"));
    } else {
        EXPECT_TRUE(answers.texts.isEmpty()) << answers.texts.join("|").toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdateTabPurgeAfter,
                         ::testing::Values(PurgeAfter{"Purged", {}, "pass", "PASS"},
                                           PurgeAfter{"Refused", {"--purge-fail"}, "fail", "FAIL"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A purge after programming that cannot keep its copy purges nothing, and says so.
TEST_F(UpdateTab, PurgeWithoutItsCopyIsNotDoneAndTheRunFails) {
    const auto log = devlog_test::record(1700000000, 4, 11, devlog_test::hex("2a 00 00 00"));
    tandrel::test::write_file(files.file("device-log.bin"), std::string(log.begin(), log.end()));
    connect_module({"--log", files.file("device-log.bin")});
    // The copies' folder cannot be made: a file stands where it should be.
    const QString units =
        QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + "/units";
    ASSERT_TRUE(QDir().mkpath(QFileInfo(units).absolutePath()));
    QDir(units).removeRecursively();
    tandrel::test::write_file(units.toStdString(), "in the way");
    const auto restore = qScopeGuard([&] { QFile::remove(units); });
    tandrel::test::write_file(files.file("app.bin"), pattern(700, 5).toStdString());
    ui().networkInfoModeComboBox->setCurrentIndex(tandrel::app::SKIP);
    ui().lineEditUserApp->setText(QString::fromStdString(files.file("app.bin")));
    ui().checkBoxAutoPurge->setChecked(true);
    ui().checkBoxAutoBoot->setChecked(false);

    window->update_tab().perform_update();
    ASSERT_TRUE(wait_until([&] {
        return !window->session().run_in_progress() && programmed_and_idle();
    })) << console().toStdString();
    EXPECT_EQ(window->session().state(), UiState::CONNECTED);
    const auto purged = [&] {
        const auto events = sim_events();
        return std::find(events.begin(), events.end(), "log purged") != events.end();
    };
    EXPECT_FALSE(purged());
    EXPECT_NE(unit_record().find("\"failed_step\":\"purge\",\"error\":\"the log was not purged: a "
                                 "copy of it could not be kept ("),
              std::string::npos)
        << unit_record();
    ASSERT_EQ(answers.texts.size(), 1);
    EXPECT_TRUE(answers.texts[0].contains("a copy of it could not be kept"))
        << answers.texts[0].toStdString();
    EXPECT_EQ(verdict(), "FAIL");
}

// Bars follow their own image by whole name; the same file in two fields shows both.
TEST_F(UpdateTab, BarsFollowOnlyTheirOwnImage) {
    ui().lineEditSystemImage->setText("/fw/a.bin");
    ui().lineEditUserApp->setText("/fw/a.bin.v2");
    for (auto* bar : {ui().progressBarSystemImage, ui().progressBarUserApp}) bar->setValue(7);
    window->update_tab().update_begin(R"({"name": "/fw/a.bin.v2"})");
    window->update_tab().update_step_begin(R"({"name": "/fw/a.bin.v2", "file_size": 256})");
    window->update_tab().update_progress(128);
    EXPECT_EQ(ui().progressBarUserApp->value(), 128);
    EXPECT_EQ(ui().progressBarSystemImage->value(), 7);

    ui().lineEditUserApp->setText("/fw/a.bin");
    window->update_tab().update_begin(R"j({"name": "/fw/a.bin(user application)"})j");
    EXPECT_EQ(ui().progressBarSystemImage->value(), 0);
    EXPECT_EQ(ui().progressBarUserApp->value(), 0);
    window->update_tab().update_step_begin(
        R"j({"name": "/fw/a.bin(user application)", "file_size": 512})j");
    window->update_tab().update_progress(384);
    EXPECT_EQ(ui().progressBarSystemImage->maximum(), 512);
    EXPECT_EQ(ui().progressBarSystemImage->value(), 384);
    EXPECT_EQ(ui().progressBarUserApp->value(), 0);
    window->update_tab().update_step_begin("not json");  // ignored without a word
    EXPECT_TRUE(answers.texts.isEmpty());
}

// Each image goes in under its own role's command (the unit's --images names them by it); an
// empty image is refused before the module is touched, and no PASS is shown for it.
TEST_F(UpdateTab, ImagesGoInUnderTheirRolesCommandsAndAnEmptyOneIsRefused) {
    connect_module();
    ui().networkInfoModeComboBox->setCurrentIndex(tandrel::app::MANUAL);
    tandrel::test::write_file(files.file("sys.bin"), std::string(300, 'S'));
    tandrel::test::write_file(files.file("app.bin"), std::string(200, 'U'));
    tandrel::test::write_file(files.file("net.bin"), std::string(100, 'N'));
    ui().lineEditSystemImage->setText(QString::fromStdString(files.file("sys.bin")));
    ui().lineEditUserApp->setText(QString::fromStdString(files.file("app.bin")));
    ui().lineEditNetworkUpdate->setText(QString::fromStdString(files.file("net.bin")));
    window->update_tab().perform_update();
    ASSERT_TRUE(programmed_and_idle()) << console().toStdString();
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(images.path()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"0001-a4000.bin", "0002-s.bin", "0003-o.bin"}));
    EXPECT_EQ(verdict(), "PASS");

    tandrel::test::write_file(files.file("empty.bin"), "");
    ui().lineEditSystemImage->setText(QString::fromStdString(files.file("empty.bin")));
    window->update_tab().perform_update();
    ASSERT_TRUE(wait_until([&] { return window->session().state() != UiState::PROGRAMMING; }, 10s));
    EXPECT_NE(verdict(), "PASS");
    EXPECT_EQ(stored_images(images.path()).size(), 3u);  // nothing more went in
    ASSERT_FALSE(answers.texts.isEmpty());
    EXPECT_TRUE(answers.texts.join("|").contains("is empty")) << answers.texts.join("|").toStdString();
}

// A merged file goes in as its segments, each under its own command; the record lists what the
// unit received, segment by segment, not the merged file as it lies on disk.
TEST_F(UpdateTab, TheRecordListsTheBytesTheUnitReceivedForAMergedImage) {
    connect_module();
    ui().networkInfoModeComboBox->setCurrentIndex(tandrel::app::SKIP);
    const std::string file = files.file("all.bin");
    tandrel::test::write_file(
        file, merged_segment(1, std::string(700, 'S')) + merged_segment(3, std::string(300, 'N')));
    ui().lineEditSystemImage->clear();
    ui().lineEditUserApp->setText(QString::fromStdString(file));
    window->update_tab().perform_update();
    ASSERT_TRUE(programmed_and_idle()) << console().toStdString();
    ASSERT_EQ(verdict(), "PASS") << answers.texts.join("|").toStdString();

    auto store = tandrel::history::HistoryStore::open_local(tandrel::history::default_local_path());
    tandrel::history::RunFilter filter;
    filter.unit = "0a1b2c3d4e";
    const auto runs = store->list_runs(filter, 10);
    ASSERT_EQ(runs.size(), 1u);
    const auto run = store->find_run(runs.front().run_uuid);
    ASSERT_TRUE(run);
    const struct {
        const char* stored;
        const char* role;
    } expected[] = {{"0001-a4000.bin", "system image"}, {"0002-o.bin", "network information"}};
    ASSERT_EQ(stored_images(images.path()).size(), std::size(expected));
    ASSERT_EQ(run->images.size(), std::size(expected)) << unit_record();
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].stored);
        // The unit keeps whole blocks: the bytes sent, then 0xFF up to the block's end.
        const QByteArray got =
            QByteArray::fromStdString(tandrel::test::read_file(images.file(expected[i].stored)));
        const auto& image = run->images[i];
        EXPECT_EQ(image.role, expected[i].role);
        EXPECT_EQ(image.file_name, QString::fromStdString(file + "(" + expected[i].role + ")"));
        ASSERT_GT(image.size, 0);
        EXPECT_EQ(padded(got.left(image.size)), got);
        EXPECT_EQ(image.sha256,
                  QCryptographicHash::hash(got.left(image.size), QCryptographicHash::Sha256).toHex());
        EXPECT_EQ(image.source, "file");
    }
}

// A step that fails in the unit is recorded as the station records it: the step the Unit was in
// (for a merged file, the segment's own role) and the engine's wording of the failure's kind.
struct FailedStep {
    const char* name;
    std::vector<std::string> sim_args;
    bool merged;  // the user application field holds a system image + network information file
    tandrel::engine::Failure failure;
};

void PrintTo(const FailedStep& c, std::ostream* os) {
    *os << c.name;
}

class UpdateTabFailedStep : public UpdateTab, public ::testing::WithParamInterface<FailedStep> {};

TEST_P(UpdateTabFailedStep, IsRecordedWithTheEnginesStepAndWording) {
    const FailedStep& c = GetParam();
    connect_module(c.sim_args);
    ui().networkInfoModeComboBox->setCurrentIndex(tandrel::app::SKIP);
    const std::string file = files.file("app.bin");
    tandrel::test::write_file(file, c.merged ? merged_segment(1, std::string(700, 'S')) +
                                                   merged_segment(3, std::string(300, 'N'))
                                             : pattern(700, 5).toStdString());
    ui().lineEditSystemImage->clear();
    ui().lineEditUserApp->setText(QString::fromStdString(file));
    ui().checkBoxAutoPurge->setChecked(false);
    ui().checkBoxAutoBoot->setChecked(false);
    window->update_tab().perform_update();
    ASSERT_TRUE(wait_until([&] { return answers.texts.size() == 1; }, 30s))
        << console().toStdString();
    ASSERT_TRUE(wait_until([&] { return !window->session().run_in_progress(); }));
    EXPECT_EQ(verdict(), "FAIL");

    auto store = tandrel::history::HistoryStore::open_local(tandrel::history::default_local_path());
    tandrel::history::RunFilter filter;
    filter.unit = "0a1b2c3d4e";
    const auto runs = store->list_runs(filter, 10);
    ASSERT_EQ(runs.size(), 1u) << unit_record();
    const auto run = store->find_run(runs.front().run_uuid);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->result, "fail");
    EXPECT_EQ(run->failed_step.toStdString(), tandrel::engine::step_name(c.failure.step));
    EXPECT_EQ(run->error_text.toStdString(), tandrel::engine::describe_failure(c.failure));
    // The box and the banner give the same reason as the record, not the library's text.
    const QString reason = QString::fromStdString(tandrel::engine::describe_failure(c.failure));
    EXPECT_TRUE(answers.texts[0].contains("\n\nReason: " + reason + "\n\n"))
        << answers.texts[0].toStdString();
    EXPECT_TRUE(ui().lblUpdateVerdict->text().contains("(" + reason + ")"))
        << ui().lblUpdateVerdict->text().toStdString();
    // Nothing is listed as sent that did not go in whole.
    EXPECT_TRUE(run->images.empty()) << unit_record();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateTabFailedStep,
    ::testing::Values(
        FailedStep{"RefusedImageCommand",
                   {"--fail-image-commands", "3"},
                   false,
                   {tandrel::engine::Step::USER_APP, tandrel::engine::FailureKind::IMAGE_REFUSED,
                    "", tandrel::engine::ImageRole::USER_APP}},
        FailedStep{
            "RefusedSegmentOfAMergedFile",
            {"--fail-image-commands", "3"},
            true,
            {tandrel::engine::Step::SYSTEM_IMAGE, tandrel::engine::FailureKind::IMAGE_REFUSED, "",
             tandrel::engine::ImageRole::SYSTEM_IMAGE}},
        FailedStep{"EveryEndOfTransferRefused",
                   {"--nak-eot"},
                   false,
                   {tandrel::engine::Step::USER_APP, tandrel::engine::FailureKind::TRANSFER_FAILED,
                    "", tandrel::engine::ImageRole::USER_APP}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateTab, ManualModeAloneShowsTheNetworkInfoField) {
    for (int mode : {tandrel::app::LATEST_SDK2, tandrel::app::LATEST_SDK1, tandrel::app::SKIP,
                     tandrel::app::MANUAL}) {
        ui().networkInfoModeComboBox->setCurrentIndex(mode);
        window->update_tab().network_info_update_mode_changed(mode);
        const bool shown = mode == tandrel::app::MANUAL;
        EXPECT_EQ(!ui().lineEditNetworkUpdate->isHidden(), shown) << mode;
        EXPECT_EQ(!ui().btnNetworkUpdate->isHidden(), shown) << mode;
        EXPECT_EQ(!ui().btnNetworkUpdateDownload->isHidden(), shown) << mode;
    }
}

TEST_F(UpdateTab, VersionDialogDownloadFillsTheField) {
    tandrel::app::SDKSelectDialog dialog;
    EXPECT_EQ(dialog._ui->sdkSelectComboBox->currentText(), "SDK 2.0+ Default");
    EXPECT_EQ(dialog.sdkSelected(), tandrel::app::SDK_2_DEFAULT);
    dialog._ui->sdkSelectComboBox->setCurrentIndex(2);
    EXPECT_EQ(dialog.sdkSelected(), tandrel::app::SDK_2_COLD);

    const QByteArray served = pattern(3000, 9);
    server.route("/n2/ModuleNetworkConfig", Route::ok(served));
    const QString target = QString::fromStdString(files.file("chosen.bin"));
    QString proposed;
    answers.on_file_dialog = [&](QWidget* widget) {
        auto* files_dialog = static_cast<QFileDialog*>(widget);
        proposed = files_dialog->selectedFiles().value(0);
        tandrel::test::select_file(files_dialog, target);
        QMetaObject::invokeMethod(files_dialog, "accept");
        return true;
    };
    window->update_tab().downloadNetworkImage();
    EXPECT_TRUE(proposed.endsWith("/NetworkInfoSDK2Default.bin")) << proposed.toStdString();
    EXPECT_EQ(ui().lineEditNetworkUpdate->text(), target);
    EXPECT_EQ(QByteArray::fromStdString(tandrel::test::read_file(target.toStdString())), served);
}

// Closing the window while a download runs cancels it and lets it end; nothing aborts.
TEST_F(UpdateTab, ClosingDuringADownloadCancelsIt) {
    server.route("/n2/ModuleNetworkConfig", Route::ok(pattern(5000, 1)).stalled_after(10));
    connect_module();
    ui().networkInfoModeComboBox->setCurrentIndex(tandrel::app::LATEST_SDK2);
    bool closed = false;
    answers.on_progress = [&](QWidget*) {
        if (!closed && server.requests().size() == 1) {
            closed = true;
            window->close();
        }
        return true;
    };
    window->update_tab().perform_update();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(console().contains("cancelled\n")) << console().toStdString();
    EXPECT_FALSE(window->update_tab()._download_worker);
    EXPECT_TRUE(stored_images(images.path()).empty());
}

}  // namespace

namespace {

// A BLE adapter update always ends connected: purge and boot are for modules.
TEST_F(UpdateTab, BleUpdateEndsConnectedWhateverTheBoxesSay) {
    window->session().set_chip_type(tandrel::device::CHIP_TYPE_BLE);
    ui().checkBoxAutoPurge->setChecked(true);
    ui().checkBoxAutoBoot->setChecked(true);
    const int tab = ui().tabWidget->currentIndex();
    window->set_ui_state(UiState::PROGRAMMING);
    window->update_tab().update_complete();
    EXPECT_EQ(window->session().state(), UiState::CONNECTED);
    EXPECT_EQ(ui().tabWidget->currentIndex(), tab);
}

// A worker that is not holding the bootloader refuses the request: the window says so and
// never enters PROGRAMMING.
TEST_F(UpdateTab, RefusedRequestLeavesTheWindowOutOfProgramming) {
    // The window's worker is running but holds no module.
    window->session().set_chip_type(tandrel::device::CHIP_TYPE_MODULE);
    window->set_ui_state(UiState::CONNECTED);
    tandrel::test::write_file(files.file("app.bin"), "app");
    ui().networkInfoModeComboBox->setCurrentIndex(tandrel::app::SKIP);
    ui().lineEditUserApp->setText(QString::fromStdString(files.file("app.bin")));

    window->update_tab().perform_update();

    ASSERT_EQ(answers.texts.size(), 1);
    EXPECT_TRUE(answers.texts[0].contains("No module is connected"))
        << answers.texts[0].toStdString();
    EXPECT_EQ(window->session().state(), UiState::CONNECTED);
    EXPECT_FALSE(window->session().run_in_progress());
}

}  // namespace

namespace {

// The BLE page of a Corvane's adapter: Update Device programs the simulated adapter through the
// window, bar and record included.
class UpdateTabBle : public UpdateTab {
  protected:
    void connect_adapter(std::vector<std::string> args = {}) {
        adapter = std::make_unique<tandrel::test::AdapterSim>(ports, args, /*register_port=*/true);
        ASSERT_TRUE(tandrel::test::press_connect(*window, QString::fromStdString(adapter->port()),
                                                 "Corvane BLE Adapter", "BLE"));
        ASSERT_TRUE(wait_until([&] { return window->session().state() == UiState::CONNECTED; }))
            << console().toStdString();
        ASSERT_EQ(window->session().chip_type(), tandrel::device::CHIP_TYPE_BLE);
        ASSERT_EQ(ui().updateFieldsStack->currentWidget(), ui().updateBLEFieldsPage);
    }

    QString image_path(std::size_t size) {
        image = tandrel::test::make_image(size);
        return QString::fromStdString(tandrel::test::write_image(ports, image));
    }

    // The last run's record. A BLE adapter has no module ID: its records are filed under the
    // unknown unit, with those of earlier tests.
    std::string record() {
        // A BLE adapter has no module ID: its run is the only one in the history.
        return unit_history(QString());
    }

    std::unique_ptr<tandrel::test::AdapterSim> adapter;
    tandrel::test::Bytes image;
};

TEST_F(UpdateTabBle, UpdateDeviceProgramsTheAdapter) {
    connect_adapter();
    ui().lineEditBLEImage->setText(image_path(10000));
    ASSERT_TRUE(ui().btnUpdate->isEnabled());

    QTest::mouseClick(ui().btnUpdate, Qt::LeftButton);
    ASSERT_EQ(window->session().state(), UiState::PROGRAMMING);
    ASSERT_TRUE(wait_until([&] { return window->session().state() != UiState::PROGRAMMING; }, 30s))
        << console().toStdString();

    EXPECT_EQ(window->session().state(), UiState::CONNECTED);
    ASSERT_EQ(adapter->stored_images().size(), 1u);
    EXPECT_TRUE(adapter->stored_images()[0] == image);
    EXPECT_EQ(ui().progressBarBLE->maximum(), 10000);
    EXPECT_EQ(ui().progressBarBLE->value(), 10000);
    EXPECT_TRUE(console().contains("final answer: {\"s\": \"ok\", \"n\": 10000}"))
        << console().toStdString();
    EXPECT_NE(record().find("\"result\":\"pass\""), std::string::npos) << record();
    EXPECT_TRUE(answers.texts.isEmpty()) << answers.texts.join("|").toStdString();
}

// A Corvane's adapter belongs to the module on interface 0 of the same device: the update reads
// that module first, so the field and the run's record name the unit.
TEST_F(UpdateTabBle, TheRecordNamesTheModuleOfTheSameCorvane) {
    connect_adapter({"--also-module"});
    EXPECT_EQ(ui().lineEditDeviceId->text(), "");  // no serial traffic at connect
    ui().lineEditBLEImage->setText(image_path(6000));
    QTest::mouseClick(ui().btnUpdate, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return window->session().state() != UiState::PROGRAMMING; }, 30s))
        << console().toStdString();
    EXPECT_EQ(verdict(), "PASS") << ui().lblUpdateVerdict->text().toStdString();
    ASSERT_EQ(adapter->stored_images().size(), 1u);
    EXPECT_EQ(ui().lineEditDeviceId->text(), "3a00f2c41b");
    const std::string named = unit_history("3a00f2c41b");
    EXPECT_NE(named.find("\"result\":\"pass\""), std::string::npos) << named;
    EXPECT_NE(named.find("\"registration_code\":\"ZK7Q2M9D4X8B1N6V3C5T0W2H8\""),
              std::string::npos)
        << named;
    EXPECT_NE(named.find("\"role\":\"BLE firmware\""), std::string::npos) << named;
    const auto stored = adapter->stored_images().at(0);
    const QByteArray sha =
        QCryptographicHash::hash(QByteArray(reinterpret_cast<const char*>(stored.data()),
                                            static_cast<qsizetype>(stored.size())),
                                 QCryptographicHash::Sha256)
            .toHex();
    EXPECT_NE(named.find("\"size\":" + std::to_string(stored.size()) + ",\"sha256\":\"" +
                         sha.toStdString() + "\""),
              std::string::npos)
        << named;
}

// A failed adapter update ends with a box that says more than the protocol's word, the bar of
// the image stays visible beside a FAIL, and the status bar no longer says "Connected".
TEST_F(UpdateTabBle, FailedUpdateSaysWhatFailedAndHowFar) {
    connect_adapter({"--resync-at", "5000"});
    ui().lineEditBLEImage->setText(image_path(10000));
    QTest::mouseClick(ui().btnUpdate, Qt::LeftButton);
    ASSERT_TRUE(wait_until(
        [&] {
            return window->session().state() == UiState::DISCONNECTED && answers.texts.size() == 1;
        },
        30s))
        << console().toStdString();
    const QString box = answers.texts[0];
    EXPECT_TRUE(box.contains("the programming failed")) << box.toStdString();
    // The engine's one wording of a lost link, as the station and ble_update say it.
    EXPECT_TRUE(
        box.contains("Reason: the link to the BLE adapter failed (the adapter "
                     "resynchronised the link and dropped the image)"))
        << box.toStdString();
    EXPECT_TRUE(box.contains(QRegularExpression("img\\.bin: \\d+ of 10000 bytes sent")))
        << box.toStdString();
    EXPECT_TRUE(box.contains("What to do next: Unplug the device")) << box.toStdString();
    EXPECT_EQ(verdict(), "FAIL");
    EXPECT_FALSE(ui().progressBarBLE->isHidden());
    EXPECT_EQ(ui().lblConnectionStatus->text(), "Connection Lost");
    EXPECT_TRUE(window->statusBar()->currentMessage().startsWith("Connection Lost"))
        << window->statusBar()->currentMessage().toStdString();
    EXPECT_NE(record().find("\"failed_step\":\"BLE image\""), std::string::npos) << record();
}

// Packets the adapter refused and the link sent again are the run's retries.
TEST_F(UpdateTabBle, ResentPacketsAreRecordedAsRetries) {
    connect_adapter({"--nak-packet", "3"});
    ui().lineEditBLEImage->setText(image_path(10000));
    QTest::mouseClick(ui().btnUpdate, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return window->session().state() != UiState::PROGRAMMING; }, 30s))
        << console().toStdString();
    // At least the refused packet; a late acknowledgement on a busy machine may add one.
    const QRegularExpressionMatch retries =
        QRegularExpression("\"result\":\"pass\".*\"retries\":(\\d+),")
            .match(QString::fromStdString(record()));
    ASSERT_TRUE(retries.hasMatch()) << record();
    EXPECT_GE(retries.captured(1).toInt(), 1) << record();
    EXPECT_EQ(verdict(), "PASS");
    // "Programming ..." keeps its line; the unit's result has its own.
    for (const QString& line : console_lines_with("Unit unknown (registration code"))
        EXPECT_FALSE(line.contains("Programming")) << line.toStdString();
    EXPECT_TRUE(answers.texts.isEmpty()) << answers.texts.join("|").toStdString();
}

// How fast the stop is, is the worker's test; here the window's side of it.
TEST_F(UpdateTabBle, DisconnectStopsTheAdapterUpdateAsCancelled) {
    connect_adapter({"--baud", "115200"});
    ui().lineEditBLEImage->setText(image_path(40000));
    QTest::mouseClick(ui().btnUpdate, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return ui().progressBarBLE->value() > 0; }))
        << console().toStdString();
    ASSERT_EQ(window->session().state(), UiState::PROGRAMMING);

    QTest::mouseClick(ui().btnConnect, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return window->session().state() == UiState::DISCONNECTED; }, 5s));
    EXPECT_TRUE(console().contains("Programming cancelled\n")) << console().toStdString();
    EXPECT_NE(record().find("\"result\":\"cancelled\""), std::string::npos) << record();
    EXPECT_TRUE(adapter->stored_images().empty());
    EXPECT_TRUE(answers.texts.isEmpty()) << answers.texts.join("|").toStdString();
}

}  // namespace

namespace {

// With release downloads chosen, "latest" network information comes through the release service:
// the file key is resolved with the signed-in account's ID token, and the file comes from the
// address it answers.
class UpdateTabRelease : public UpdateTab {
  protected:
    void SetUp() override {
        UpdateTab::SetUp();
        QSettings settings("Zentrik", "Tandrel");
        settings.setValue(tandrel::app::zentrik_auth::KEY_USE_RELEASE_SERVICE, true);
        settings.setValue(tandrel::app::RELEASE_SERVICE_KEY, server.base());
        settings.sync();
    }
    void TearDown() override {
        QSettings settings("Zentrik", "Tandrel");
        settings.remove(tandrel::app::zentrik_auth::KEY_USE_RELEASE_SERVICE);
        settings.remove(tandrel::app::RELEASE_SERVICE_KEY);
        UpdateTab::TearDown();
    }
};

TEST_F(UpdateTabRelease, LatestComesThroughTheReleaseServiceWithTheSignedInToken) {
    const QByteArray served = pattern(4000, 11);
    server.route("/v1/release/n2/ModuleNetworkConfig",
                 Route::ok(server.url("/files/netinfo.bin").toUtf8()));
    server.route("/files/netinfo.bin", Route::ok(served));
    window->update_tab().release_token_source = [] {
        return [](const std::atomic_bool*) { return QString("id-token-1"); };
    };
    connect_module();
    ui().networkInfoModeComboBox->setCurrentIndex(tandrel::app::LATEST_SDK2);

    window->update_tab().perform_update();
    ASSERT_TRUE(programmed_and_idle()) << console().toStdString();

    EXPECT_EQ(stored_images(images.path()), std::vector<QByteArray>{padded(served)});
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/v1/release/n2/ModuleNetworkConfig");
    EXPECT_EQ(requests[0].headers.value("authorization"), "id-token-1");
    EXPECT_EQ(requests[1].target, "/files/netinfo.bin");
    EXPECT_FALSE(requests[1].has("authorization"));
    const std::string record = unit_history("0a1b2c3d4e");
    EXPECT_NE(record.find("/v1/release/n2/ModuleNetworkConfig"), std::string::npos) << record;
    EXPECT_TRUE(answers.texts.isEmpty()) << answers.texts.join("|").toStdString();
}

// Without a kept sign-in nothing is asked of any server and the user is told how to sign in; a
// sign-in the service no longer takes ends the download with the same advice.
TEST_F(UpdateTabRelease, NoUsableSignInSaysHowToSignInAndProgramsNothing) {
    using tandrel::app::zentrik_auth::SignInRequiredError;
    const std::string advice = "Sign in with \"tandrel-auth login\", then try again.";
    connect_module();
    ui().networkInfoModeComboBox->setCurrentIndex(tandrel::app::LATEST_SDK2);

    window->update_tab().release_token_source = [&]() -> tandrel::app::IdTokenProvider {
        throw SignInRequiredError("No sign-in is kept. " + advice);
    };
    window->update_tab().perform_update();
    ASSERT_EQ(answers.texts.size(), 1);
    EXPECT_TRUE(answers.texts[0].contains("tandrel-auth login")) << answers.texts[0].toStdString();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(window->session().state(), UiState::CONNECTED);

    window->update_tab().release_token_source = [&] {
        return [&](const std::atomic_bool*) -> QString {
            throw SignInRequiredError("The kept sign-in was not accepted. " + advice);
        };
    };
    window->update_tab().perform_update();
    EXPECT_TRUE(console().contains("tandrel-auth login")) << console().toStdString();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(window->session().state(), UiState::CONNECTED);
    // Nothing to wait for: a programming wrongly started would have stored an image by now.
    QThread::msleep(200);
    app().processEvents();
    EXPECT_TRUE(stored_images(images.path()).empty());
}

}  // namespace
