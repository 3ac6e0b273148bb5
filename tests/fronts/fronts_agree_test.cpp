// The same job through every front end against the same kind of simulated unit, with and without
// a fault: tandrel-station --once, the window's Update Device, and updater --record (ble_update
// --record for a BLE image). The unit receives the same files under the same commands, and the
// records agree field by field on what the unit got. The station is the reference; each other
// front end's disagreements are listed field by field.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QtTest/QTest>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/connection/device_session.h"
#include "app/shell/main_window.h"
#include "app/update_tab/network_info_mode.h"
#include "history/history_store.h"
#include "tests/app/support/window_driver.h"
#include "tests/devlog/test_support.h"
#include "tests/station/units.h"
#include "tests/support/application.h"
#include "tests/support/merged_image.h"
#include "tests/support/process_runner.h"
#include "tests/support/wait.h"
#include "tools/device/merged_image.h"
#include "ui_main.h"

namespace tandrel::test {
namespace {

using namespace std::chrono_literals;

// How a module job gives its images: three files, or one merged file of three segments.
enum class Images { SEPARATE, MERGED };

struct Row {
    const char* name;
    std::vector<std::string> sim_args;  // the fault, if any
    int exit_code;            // of the command-line front ends; 0 is a PASS in the window
    const char* failed_step;  // in every record
    int min_retries;
    Images images = Images::SEPARATE;
    bool purge = false;  // the module's log purged after the images (the updater has no purge)
    bool boot = false;   // the application started at the end
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

// What one front end left: the unit's stored files and its one record.
struct FrontRun {
    std::string front;                // "tandrel-station", "window", "updater", "ble_update"
    std::vector<std::string> stored;  // "<file name> <size> <sha256>" per file the unit kept
    std::vector<std::string> bytes;   // the same files' contents
    std::optional<history::Run> run;
    // What the module did after the images: "log purged", "application started".
    std::vector<std::string> after;
};

std::vector<std::string> after_images(const std::vector<std::string>& events) {
    std::vector<std::string> after;
    for (const std::string& e : events)
        if (e == "log purged" || e == "application started") after.push_back(e);
    return after;
}

std::string sha256(const std::string& bytes) {
    return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

// The files a simulator kept, in name order (the name carries the command the file came with).
void read_stored(const std::string& folder, FrontRun& into) {
    std::vector<std::filesystem::path> paths;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
        const std::string bytes = read_file(p.string());
        into.stored.push_back(p.filename().string() + " " + std::to_string(bytes.size()) + " " +
                              sha256(bytes));
        into.bytes.push_back(bytes);
    }
}

std::string quoted(const QString& s) { return "\"" + s.toStdString() + "\""; }

// Every field of `got` that says something else about the unit than `want` does. Left out, as
// they differ by right: the tool, the job name, the run's id, times, station host and slot.
std::vector<std::string> record_differences(const history::Run& want, const history::Run& got) {
    std::vector<std::string> out;
    const auto field = [&](const std::string& name, const std::string& a, const std::string& b) {
        if (a != b) out.push_back(name + ": " + a + " | " + b);
    };
    field("module_id", quoted(want.module_id), quoted(got.module_id));
    field("registration_code", quoted(want.registration_code), quoted(got.registration_code));
    field("result", quoted(want.result), quoted(got.result));
    field("failed_step", quoted(want.failed_step), quoted(got.failed_step));
    field("error", quoted(want.error_text), quoted(got.error_text));
    field("retries", std::to_string(want.retries), std::to_string(got.retries));
    field("images", std::to_string(want.images.size()), std::to_string(got.images.size()));
    for (std::size_t i = 0; i < std::min(want.images.size(), got.images.size()); ++i) {
        const auto& a = want.images[i];
        const auto& b = got.images[i];
        const std::string at = "images[" + std::to_string(i) + "].";
        field(at + "role", quoted(a.role), quoted(b.role));
        field(at + "file_name", quoted(a.file_name), quoted(b.file_name));
        field(at + "size", std::to_string(a.size), std::to_string(b.size));
        field(at + "sha256", quoted(a.sha256), quoted(b.sha256));
        field(at + "source", quoted(a.source), quoted(b.source));
    }
    field("purges", std::to_string(want.purges.size()), std::to_string(got.purges.size()));
    for (std::size_t i = 0; i < std::min(want.purges.size(), got.purges.size()); ++i)
        field("purges[" + std::to_string(i) + "].copy_sha256", quoted(want.purges[i].copy_sha256),
              quoted(got.purges[i].copy_sha256));
    return out;
}

std::string lines(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += "    " + item + "\n";
    return text;
}

// Each front end's record names what its unit received: image i of the record is the bytes the
// unit kept as file i (the unit pads to whole 128-byte blocks with 0xFF).
// A purge's safety copy holds the module's log exactly, under the unit's folder.
void expect_record_matches_the_unit(const FrontRun& f, const std::string& module_log) {
    ASSERT_TRUE(f.run);
    for (const auto& purge : f.run->purges) {
        const std::string copy = purge.copy_path.toStdString();
        EXPECT_NE(copy.find("/units/" + f.run->module_id.toStdString() + "/"), std::string::npos)
            << f.front << ": " << copy;
        ASSERT_TRUE(std::filesystem::exists(copy)) << f.front << ": " << copy;
        EXPECT_EQ(read_file(copy), module_log) << f.front << ": " << copy;
        EXPECT_EQ(purge.copy_sha256.toStdString(), sha256(module_log)) << f.front;
    }
    if (f.run->result != "pass") return;  // a failed image may be partly kept or not at all
    ASSERT_EQ(f.run->images.size(), f.bytes.size()) << f.front << "\n" << lines(f.stored);
    for (std::size_t i = 0; i < f.bytes.size(); ++i) {
        const auto& image = f.run->images[i];
        ASSERT_GE(image.size, 0) << f.front << " image " << i;
        const std::string sent = f.bytes[i].substr(0, static_cast<std::size_t>(image.size));
        EXPECT_EQ(image.sha256.toStdString(), sha256(sent)) << f.front << " image " << i;
        const std::string rest = f.bytes[i].substr(sent.size());
        EXPECT_EQ(rest.find_first_not_of('\xff'), std::string::npos)
            << f.front << " image " << i << ": the unit kept more than the record says was sent";
    }
}

// The reference's own expectations, then every other front end against it, field by field.
// Each record names its own tool; only the station's names the job.
void expect_fronts_agree(const Row& row, const std::vector<FrontRun>& fronts,
                         const std::string& job, const std::string& module_log = {}) {
    const FrontRun& ref = fronts.front();
    ASSERT_TRUE(ref.run) << ref.front << " kept no run";
    for (const FrontRun& f : fronts) {
        if (!f.run) continue;
        EXPECT_EQ(f.run->tool.toStdString(), f.front == "window" ? "tandrel" : f.front);
        EXPECT_EQ(f.run->job.toStdString(), &f == &ref ? job : "") << f.front;
    }
    EXPECT_FALSE(ref.run->module_id.isEmpty());
    EXPECT_EQ(ref.run->failed_step.toStdString(), row.failed_step);
    EXPECT_GE(ref.run->retries, row.min_retries);
    EXPECT_EQ(ref.run->result.toStdString(), row.exit_code == 0 ? "pass" : "fail");
    for (const FrontRun& f : fronts) expect_record_matches_the_unit(f, module_log);
    for (std::size_t i = 1; i < fronts.size(); ++i) {
        const FrontRun& f = fronts[i];
        EXPECT_EQ(ref.stored, f.stored)
            << "the unit kept other files from " << f.front << " than from " << ref.front
            << " on row " << row.name << ":\n  " << ref.front << ":\n"
            << lines(ref.stored) << "  " << f.front << ":\n"
            << lines(f.stored);
        EXPECT_EQ(ref.after, f.after) << "after the images, the module did other things with "
                                      << f.front << " than with " << ref.front << " on row "
                                      << row.name;
        if (!f.run) {
            ADD_FAILURE() << f.front << " kept no run on row " << row.name;
            continue;
        }
        const auto diff = record_differences(*ref.run, *f.run);
        EXPECT_TRUE(diff.empty()) << f.front << "'s record disagrees with " << ref.front
                                  << "'s on row " << row.name << " (field: " << ref.front
                                  << " | " << f.front << "):\n"
                                  << lines(diff);
    }
}

// A base constructed before any member: the window and its timers need the application object.
struct AppFirst {
    AppFirst() { application<QApplication>(); }
};

class FrontEndsAgree : public ::testing::TestWithParam<Row>, private AppFirst {
  protected:
    TempDir dir{"tandrel-fronts-agree"};
    // The log every simulated kit holds: what a purge keeps a copy of.
    const std::string module_log = [] {
        const auto bytes = devlog_test::concat(
            {devlog_test::record(1700000000, 4, 11, devlog_test::hex("2a 00 00 00")),
             devlog_test::record(1700000004, 0, 50)});
        return std::string(bytes.begin(), bytes.end());
    }();

    // A simulated unit for one front end: a kit holds the module log and traces what it does.
    std::unique_ptr<SimUnit> plug(SimUnit::Kind kind, const std::string& slot,
                                  const std::string& front) {
        std::vector<std::string> args = GetParam().sim_args;
        if (kind == SimUnit::Kind::CORVANE)
            return std::make_unique<SimUnit>(dir, kind, slot, args);
        write_file(dir.file("module-log.bin"), module_log);
        args.insert(args.end(), {"--log", dir.file("module-log.bin")});
        return std::make_unique<SimUnit>(dir, kind, slot, args, std::string(),
                                         dir.file("trace-" + front));
    }

    ProcessOptions env(const std::string& data) {
        ProcessOptions o;
        o.env = {"TANDREL_VIRTUAL_PORTS=" + dir.file("ports"), "TANDREL_SYSFS_ROOT=" + dir.file("nosys"),
                 "HOME=" + dir.file("home"),   "XDG_STATE_HOME=" + dir.file("state"),
                 "XDG_DATA_HOME=" + data,      "XDG_CONFIG_HOME=" + dir.file("config"),
                 "XDG_CACHE_HOME=" + dir.file("cache"), "TANDREL_HISTORY_DATABASE="};
        o.timeout = 90s;
        return o;
    }

    // The one run in the history under `data`.
    std::optional<history::Run> only_run(const std::string& data) {
        const std::string path = data + "/Zentrik/Tandrel/history.sqlite3";
        if (!std::filesystem::exists(path)) return std::nullopt;
        auto store = history::HistoryStore::open_local(QString::fromStdString(path));
        const auto runs = store->list_runs({}, 10);
        EXPECT_EQ(runs.size(), 1u) << data;
        if (runs.empty()) return std::nullopt;
        return *store->find_run(runs.front().run_uuid);
    }

    // The boot is the last thing a front end asks of the module and may still be on its way
    // when the run has ended; wait for it, when the row boots, before the trace is read. A run
    // that failed ended before its boot: its end (the record) is all there is to wait for.
    void wait_for_boot(const SimUnit& unit) {
        if (!GetParam().boot || GetParam().exit_code != 0 || !unit.adapter_port().empty()) return;
        wait_until(
            [&] {
                const auto after = after_images(unit.events());
                return std::find(after.begin(), after.end(), "application started") != after.end();
            },
            5s);
    }

    FrontRun run_cli(const char* program, const std::string& front, std::vector<std::string> args,
                     SimUnit::Kind kind, const std::string& slot, const std::string& stored_suffix,
                     bool with_port) {
        FrontRun f{front, {}, {}, {}, {}};
        const auto unit = plug(kind, slot, front);
        if (with_port) args.insert(args.end(), {"-p", unit->module_port()});
        const std::string data = dir.file("data-" + front);
        const auto r = run_process(program, args, env(data));
        EXPECT_EQ(r.exit_code, GetParam().exit_code) << front << "\n" << r.out << r.err;
        wait_for_boot(*unit);
        read_stored(unit->images_dir() + stored_suffix, f);
        f.after = after_images(unit->events());
        f.run = only_run(data);
        return f;
    }

    // The window as a user drives it: Connect on the unit's port, the files in the Update tab's
    // fields, Update Device; then whatever boxes it shows are closed, as a user would.
    FrontRun run_window(SimUnit::Kind kind, const std::string& slot, const std::string& stored_suffix,
                        const std::function<void(Ui_main&)>& fill, bool ok_to_questions = false) {
        FrontRun f{"window", {}, {}, {}, {}};
        const std::string data = dir.file("data-window");
        setenv("TANDREL_VIRTUAL_PORTS", dir.file("ports").c_str(), 1);
        setenv("TANDREL_SYSFS_ROOT", dir.file("nosys").c_str(), 1);
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        {
            QSettings settings("Zentrik", "Tandrel");
            settings.clear();
            settings.sync();
        }
        const auto unit = plug(kind, slot, "window");
        {
            ModalAnswers answers;
            answers.ok_to_questions = ok_to_questions;
            app::MainWindow window;
            window.show();
            const bool ble = kind == SimUnit::Kind::CORVANE;
            const QString port = QString::fromStdString(ble ? unit->adapter_port() : unit->module_port());
            const bool offered = ble ? press_connect(window, port, "Corvane BLE Adapter", "BLE")
                                     : press_connect(window, port);
            EXPECT_TRUE(offered) << "the window does not offer " << port.toStdString();
            const bool connected = offered && wait_until([&] {
                return window.session().state() == app::UiState::CONNECTED;
            });
            EXPECT_TRUE(connected) << window._ui->activityConsole->toPlainText().toStdString();
            if (connected) {
                fill(*window._ui);
                EXPECT_TRUE(window._ui->btnUpdate->isEnabled());
                QTest::mouseClick(window._ui->btnUpdate, Qt::LeftButton);
                EXPECT_TRUE(wait_until(
                    [&] {
                        return window.session().state() != app::UiState::PROGRAMMING &&
                               !window.session().run_in_progress() &&
                               std::filesystem::exists(data + "/Zentrik/Tandrel/history.sqlite3");
                    },
                    90s))
                    << window._ui->activityConsole->toPlainText().toStdString();
                const QString verdict = window._ui->lblUpdateVerdict->property("verdict").toString();
                EXPECT_EQ(verdict.toStdString(), GetParam().exit_code == 0 ? "PASS" : "FAIL")
                    << window._ui->lblUpdateVerdict->text().toStdString() << "\n"
                    << answers.texts.join("\n").toStdString();
                wait_for_boot(*unit);
            }
            window.close();
        }
        read_stored(unit->images_dir() + stored_suffix, f);
        f.after = after_images(unit->events());
        f.run = only_run(data);
        return f;
    }
};

TEST_P(FrontEndsAgree, SameFilesUnderTheSameCommandsAndRecordsThatAgree) {
    const Row& row = GetParam();
    const std::string sys = dir.file("sys.bin"), app = dir.file("app.bin"), net = dir.file("net.bin"),
                      merged = dir.file("all.bin");
    write_file(sys, std::string(3000, 'S'));
    write_file(app, std::string(1500, 'U'));
    write_file(net, std::string(700, 'N'));
    write_file(merged, merged_segment(device::FILE_TYPE_SYS_IMG, std::string(2000, 's')) +
                           merged_segment(device::FILE_TYPE_USER_APP, std::string(900, 'u')) +
                           merged_segment(device::FILE_TYPE_NETWORK_INFO, std::string(300, 'n')));
    const bool separate = row.images == Images::SEPARATE;
    const std::string images = separate ? R"("system_image": "sys.bin", "user_app": "app.bin", "network_info": "net.bin")"
                                        : R"("system_image": "all.bin")";
    write_file(dir.file("job.json"), std::string(R"({"name": "agree", )") + images +
                                         R"(, "purge_logs": )" + (row.purge ? "true" : "false") +
                                         R"(, "boot": )" + (row.boot ? "true" : "false") + "}");

    std::vector<FrontRun> fronts;
    fronts.push_back(run_cli(TANDREL_STATION_PATH, "tandrel-station",
                             {"--job", dir.file("job.json"), "--once"}, SimUnit::Kind::KIT, "1-1",
                             "", false));
    fronts.push_back(run_window(
        SimUnit::Kind::KIT, "1-1", "",
        [&](Ui_main& ui) {
            ui.lineEditSystemImage->setText(QString::fromStdString(separate ? sys : merged));
            ui.lineEditUserApp->setText(separate ? QString::fromStdString(app) : QString());
            ui.networkInfoModeComboBox->setCurrentIndex(separate ? app::MANUAL : app::SKIP);
            ui.lineEditNetworkUpdate->setText(separate ? QString::fromStdString(net) : QString());
            ui.checkBoxAutoPurge->setChecked(row.purge);
            ui.checkBoxAutoBoot->setChecked(row.boot);
        },
        // A system image without a user app asks whether to go on: the user says yes.
        !separate));
    // The updater has no purge: it takes part in the rows without one.
    if (!row.purge) {
        std::vector<std::string> args{"--record"};
        if (separate)
            args.insert(args.end(), {"-f", sys, "-u", app, "-n", net});
        else
            args.insert(args.end(), {"-m", merged});
        if (row.boot) args.push_back("-s");
        fronts.push_back(
            run_cli(TANDREL_UPDATER_PATH, "updater", args, SimUnit::Kind::KIT, "1-1", "", true));
    }
    if (row.exit_code == 0) {
        EXPECT_EQ(fronts.front().stored.size(), 3u) << lines(fronts.front().stored);
    }
    std::vector<std::string> after;
    if (row.purge && row.exit_code == 0) after.push_back("log purged");
    if (row.boot && row.exit_code == 0) after.push_back("application started");
    EXPECT_EQ(fronts.front().after, after);
    expect_fronts_agree(row, fronts, "agree", module_log);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FrontEndsAgree,
    ::testing::Values(
        Row{"clean", {}, 0, "", 0},
        Row{"merged_image", {}, 0, "", 0, Images::MERGED},
        Row{"boot", {}, 0, "", 0, Images::SEPARATE, false, true},
        Row{"purge_and_boot", {}, 0, "", 0, Images::SEPARATE, true, true},
        Row{"merged_image_purge_and_boot", {}, 0, "", 0, Images::MERGED, true, true},
        // The bootloader answers every system-image command with "Fail".
        Row{"refused_image_command", {"--fail-image-commands", "3"}, 1, "system image", 2},
        // One block NAKed: sent again, counted as a retry by every front end.
        Row{"naked_block", {"--nak-block", "3"}, 0, "", 1},
        // Unplugged in the middle of the system image.
        Row{"unplugged_mid_image", {"--unplug-after", "1500"}, 1, "system image", 0},
        // Every image went in, then the module refuses the purge.
        Row{"purge_failure", {"--purge-fail"}, 1, "purge", 0, Images::SEPARATE, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A Corvane's BLE image: the adapter stores the same image, and every record names the module of
// the same Corvane and agrees.
class BleFrontEndsAgree : public FrontEndsAgree {};

TEST_P(BleFrontEndsAgree, SameImageOnTheAdapterAndRecordsThatAgree) {
    const std::string ble = dir.file("ble.bin");
    write_file(ble, std::string(5000, 'B'));
    write_file(dir.file("job.json"), R"({"name": "agree-ble", "ble_image": "ble.bin"})");

    std::vector<FrontRun> fronts;
    fronts.push_back(run_cli(TANDREL_STATION_PATH, "tandrel-station",
                             {"--job", dir.file("job.json"), "--once"}, SimUnit::Kind::CORVANE,
                             "1-1.4", "-ble", false));
    fronts.push_back(run_window(SimUnit::Kind::CORVANE, "1-1.4", "-ble", [&](Ui_main& ui) {
        ui.lineEditBLEImage->setText(QString::fromStdString(ble));
    }));
    fronts.push_back(run_cli(TANDREL_BLE_UPDATE_PATH, "ble_update", {"--record", "-d", ble},
                             SimUnit::Kind::CORVANE, "1-1.4", "-ble", false));
    if (GetParam().exit_code == 0) {
        EXPECT_EQ(fronts.front().stored.size(), 1u) << lines(fronts.front().stored);
    }
    expect_fronts_agree(GetParam(), fronts, "agree-ble");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BleFrontEndsAgree,
    ::testing::Values(Row{"clean", {}, 0, "", 0},
                      // A packet the adapter refused once and the link sent again.
                      Row{"naked_packet", {"--nak-packet", "3"}, 0, "", 1},
                      // The adapter answers the whole image with a resynchronisation.
                      Row{"resync_at_the_end", {"--resync-final"}, 1, "BLE image", 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tandrel::test
