// ble_update as production scripts run it, against adapter_sim.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <thread>

#include "common/qt_hash.h"
#include "tools/ble/update_command.h"
#include "history/history_store.h"
#include "tests/history/history_test_support.h"
#include "tests/ble/adapter_fixture.h"
#include "tools/device/module_update.h"
#include "tools/device/port_enumeration.h"

namespace {

using namespace tandrel::test;

// Enumeration sees only the test's own simulated ports.
ProcessOptions isolated(const TempDir& dir) {
    ProcessOptions options;
    // The first variable points to the folder in which AdapterSim registers its ports, the second
    // to a folder that the tests don't create. Devices plugged into the test machine therefore
    // can't be picked by mistake.
    options.env = {"TANDREL_VIRTUAL_PORTS=" + dir.file("ports"),
                   "TANDREL_SYSFS_ROOT=" + dir.file("no-sysfs")};
    // A limit for a tool that hangs, far above what a normal run needs.
    options.timeout = std::chrono::seconds(60);
    return options;
}

TEST(BleUpdateCli, ProgramsTheAdapterAndPrintsProgress) {
    TempDir dir;
    AdapterSim sim(dir, {});
    const Bytes image = make_image(10000);
    const auto result =
        run_process(TANDREL_BLE_UPDATE_PATH, {"-p", sim.port(), write_image(dir, image)});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const std::string digest = tandrel::sha256(image).toHex().toStdString();
    // Three dots for 10000 bytes, one for each chunk of up to 4096. The digest is computed here
    // from the same image, so the tool must have read the file unchanged.
    EXPECT_NE(
        result.out.find("Sending 10000 bytes, SHA256: " + digest + "\n...\nOperation complete\n"),
        std::string::npos)
        << result.out;
    EXPECT_NE(result.out.find("{\"s\": \"ok\", \"n\": 10000}"), std::string::npos);
    ASSERT_EQ(sim.stored_images().size(), 1u);
    EXPECT_EQ(sim.stored_images()[0], image);
}

TEST(BleUpdateCli, FailureGoesToStandardErrorWithStatusOne) {
    TempDir dir;
    AdapterSim sim(dir, {"--resync-final"});
    const auto result = run_process(TANDREL_BLE_UPDATE_PATH,
                                    {"-p", sim.port(), write_image(dir, make_image(5000))});
    // The tool's exit codes tell the cases apart: 1 for a failed update, 2 for wrong arguments and
    // 130 for an interrupted one.
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("Resync occurred"), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("Operation complete"), std::string::npos);
}

// --record writes each run, passed or failed, into the unit history; without it nothing is kept.
// The record names the Corvane's module (read on interface 0 of the same device), holds no port
// path as its job, and says which step failed and why.
TEST(BleUpdateCli, RecordWritesEveryRunIntoTheHistory) {
    tandrel::history::testing::ensure_application();
    TempDir dir;
    ProcessOptions options = isolated(dir);
    // Moves the user's data folder into the test's own, so the runs recorded here can't mix with a
    // real history and the test can tell whether one was created.
    options.env.push_back("XDG_DATA_HOME=" + dir.file("data"));
    options.env.push_back("TANDREL_HISTORY_DATABASE=");
    const Bytes image = make_image(6000);
    const std::string image_path = write_image(dir, image);
    {
        AdapterSim sim(dir, {"--also-module"}, /*register_port=*/true);
        // The run without --record has to come first. Once a recording run has created the data
        // folder, the check that nothing was written could no longer work.
        const auto plain = run_process(TANDREL_BLE_UPDATE_PATH, {"-p", sim.port(), image_path}, options);
        ASSERT_EQ(plain.exit_code, 0) << plain.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("data")));
        const auto ok = run_process(TANDREL_BLE_UPDATE_PATH,
                                    {"--record", "-p", sim.port(), image_path}, options);
        ASSERT_EQ(ok.exit_code, 0) << ok.err;
        EXPECT_EQ(ok.err, "");
        // The adapter's answers show as they do without --record.
        EXPECT_NE(ok.out.find("Adapter's final answer: {\"s\": \"ok\", \"n\": 6000}"),
                  std::string::npos)
            << ok.out;
    }
    // The first adapter ended with the scope above, so only one simulated device is registered
    // while this run looks for the module that belongs to the port.
    AdapterSim failing(dir, {"--also-module", "--resync-final"}, /*register_port=*/true);
    const auto bad = run_process(TANDREL_BLE_UPDATE_PATH,
                                 {"--record", "-p", failing.port(), image_path}, options);
    ASSERT_EQ(bad.exit_code, 1);

    auto store = tandrel::history::HistoryStore::open_local(
        QString::fromStdString(dir.file("data/Zentrik/Tandrel/history.sqlite3")));
    const auto runs = store->list_runs({}, 10);
    // Exactly two of the three runs are in the history: the one without --record left no entry.
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& summary : runs) {
        const auto run = store->find_run(summary.run_uuid);
        EXPECT_EQ(run->tool, "ble_update");
        EXPECT_EQ(run->job, "");
        EXPECT_EQ(run->module_id, "3a00f2c41b");
        EXPECT_EQ(run->registration_code, "ZK7Q2M9D4X8B1N6V3C5T0W2H8");
    }
    // The list starts with the newest run, so index 0 is the failed one and index 1 the one that
    // passed before it.
    const auto failed = store->find_run(runs[0].run_uuid);
    EXPECT_EQ(failed->result, "fail");
    EXPECT_EQ(failed->failed_step, "BLE image");
    EXPECT_NE(failed->error_text.toStdString().find("the link to the BLE adapter failed"),
              std::string::npos)
        << failed->error_text.toStdString();
    // The text stored in the history is the same that the user saw on standard error, so a record
    // can be matched with a console log.
    EXPECT_NE(bad.err.find("BLE update failed: " + failed->error_text.toStdString()),
              std::string::npos)
        << bad.err;
    EXPECT_TRUE(failed->images.empty());  // the adapter never took it
    const auto run = store->find_run(runs[1].run_uuid);
    EXPECT_EQ(run->result, "pass");
    EXPECT_EQ(run->failed_step, "");
    ASSERT_EQ(run->images.size(), 1u);
    EXPECT_EQ(run->images[0].role, "BLE firmware");
    // The name is kept just as it was given on the command line, with its folder.
    EXPECT_EQ(run->images[0].file_name.toStdString(), image_path);
    EXPECT_EQ(run->images[0].size, 6000);
    EXPECT_EQ(run->images[0].sha256.toStdString(), tandrel::sha256(image).toHex().toStdString());
    EXPECT_EQ(run->images[0].source, "file");
}

TEST(BleUpdateCli, MissingImageIsAUsageError) {
    // The arguments are checked before the port is used, so /dev/null will do as its path here.
    const auto result = run_process(TANDREL_BLE_UPDATE_PATH, {"-p", "/dev/null"});
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.err.find("the following arguments are required: IMAGE"), std::string::npos)
        << result.err;
}

TEST(BleUpdateCli, DefaultPortIsTheAdapterNotTheModuleOfTheSameDevice) {
    TempDir dir;
    AdapterSim sim(dir, {"--also-module"}, /*register_port=*/true);
    // Both halves are listed as one Corvane device.
    tandrel::device::ModuleUpdateEnvironment env;
    // Reads the same folder that isolated() gives to the tool, so the listing checked here and the
    // tool's own choice rest on the same ports.
    env.ports = std::make_shared<tandrel::device::VirtualPortLister>(dir.file("ports"));
    env.os_name = "Linux";
    auto quiet = [](std::string_view, std::optional<std::string_view>) {};
    tandrel::device::ZentrikModuleUpdate client(
        quiet, quiet, [](std::uint64_t) {}, quiet, env);
    const auto ports = client.get_ports();
    ASSERT_EQ(ports.size(), 2u);
    // Both ports belong to one device and differ only in their entry, which is what lets the tool
    // tell the adapter from the module.
    for (const auto& [path, entry] : ports) {
        EXPECT_EQ(*entry, path == sim.port() ? tandrel::device::DEV_CORVANE_BT
                                             : tandrel::device::DEV_CORVANE_MM)
            << path;
    }

    // With -d and no -p the tool must choose the port itself. Its output has to name the adapter's
    // port, not the module's.
    const auto result = run_process(TANDREL_BLE_UPDATE_PATH,
                                    {"-d", write_image(dir, make_image(3000))}, isolated(dir));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("Using BLE adapter on " + sim.port()), std::string::npos)
        << result.out;
}

TEST(BleUpdateCli, WaitsForTheNextAdapterPluggedIn) {
    TempDir dir;
    const std::string image = write_image(dir, make_image(3000));
    Process tool(TANDREL_BLE_UPDATE_PATH, {image}, isolated(dir));
    // The adapter may be started only after this prompt. If it were there earlier, the test
    // wouldn't show that the tool notices a device plugged in while it waits.
    ASSERT_TRUE(tool.wait_for_stdout("Please connect", std::chrono::seconds(10)));
    AdapterSim sim(dir, {}, /*register_port=*/true);
    const auto result = tool.wait(std::chrono::seconds(30));
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.out.find("Using BLE adapter on " + sim.port()), std::string::npos)
        << result.out;
    EXPECT_EQ(sim.stored_images().size(), 1u);
}

bool heard_abort(const AdapterSim& sim) {
    // The adapter logs it as the bytes arrive; the tool may have ended a moment earlier.
    for (int i = 0; i < 100; ++i) {
        // The log is read again on each pass, 100 times with 20 ms between, so a missing abort is
        // reported after about two seconds.
        const auto events = sim.events();
        if (std::any_of(events.begin(), events.end(),
                        [](const std::string& e) { return e.rfind("abort packet", 0) == 0; }))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Cut short, the image is not delivered: a script must not read the run as a success, and the
// adapter is told to drop what it has.
TEST(BleUpdateCli, InterruptDuringTheImageAbortsAndExits130) {
    TempDir dir;
    AdapterSim sim(dir, {"--baud", "115200"});
    Process tool(TANDREL_BLE_UPDATE_PATH, {"-p", sim.port(), write_image(dir, make_image(30000))});
    // The signal must hit the transfer itself. This text marks its start, and 30000 bytes at
    // 115200 baud need at least 240000 / 115200 = 2.1 s, which leaves time to interrupt it.
    ASSERT_TRUE(tool.wait_for_stdout("Sending", std::chrono::seconds(10)));
    tool.send_signal(SIGINT);
    const auto result = tool.wait(std::chrono::seconds(5));
    EXPECT_FALSE(result.timed_out);
    EXPECT_TRUE(result.exited);
    // By the shell's convention this is 128 plus the signal number, and SIGINT is 2.
    EXPECT_EQ(result.exit_code, 130);
    EXPECT_EQ(result.err, "\nInterrupted\n");
    EXPECT_EQ(result.out.find("Operation complete"), std::string::npos);
    EXPECT_TRUE(heard_abort(sim));
    EXPECT_TRUE(sim.stored_images().empty());
}

// SIGTERM and a closed terminal (SIGHUP) end the update the same safe way, and the process dies of
// the signal.
TEST(BleUpdateCli, SigtermAndSighupDuringTheImageAbortTheUpdate) {
    for (int sig : {SIGTERM, SIGHUP}) {
        TempDir dir;
        AdapterSim sim(dir, {"--baud", "115200"});
        Process tool(TANDREL_BLE_UPDATE_PATH,
                     {"-p", sim.port(), write_image(dir, make_image(30000))});
        ASSERT_TRUE(tool.wait_for_stdout("Sending", std::chrono::seconds(10)));
        tool.send_signal(sig);
        const auto result = tool.wait(std::chrono::seconds(5));
        EXPECT_FALSE(result.timed_out) << sig;
        // The process must not end with an exit code of its own. Dying of the signal lets the
        // parent see the true cause, while the abort below shows that the clean-up still ran
        // first.
        EXPECT_FALSE(result.exited) << sig;
        EXPECT_EQ(result.term_signal, sig);
        EXPECT_TRUE(heard_abort(sim)) << sig;
        EXPECT_TRUE(sim.stored_images().empty()) << sig;
    }
}

TEST(BleUpdateCli, InterruptWhileAwaitingTheFinalAnswerExits130) {
    TempDir dir;
    AdapterSim sim(dir, {"--no-final-answer"});
    Process tool(TANDREL_BLE_UPDATE_PATH, {"-p", sim.port(), write_image(dir, make_image(5000))});
    // Two dots mean that both chunks of the 5000 bytes, 4096 and 904, have been sent.
    ASSERT_TRUE(tool.wait_for_stdout("..", std::chrono::seconds(10)));
    const auto events_have = [&](const char* text) {
        const auto events = sim.events();
        return std::any_of(events.begin(), events.end(),
                           [&](const std::string& e) { return e.find(text) != std::string::npos; });
    };
    // The dots alone don't show that the adapter has finished with the image. Its digest event
    // does, so the signal falls into the wait for the final answer. The loop looks for at most 250
    // times 20 ms, or five seconds.
    for (int i = 0; i < 250 && !events_have("sha256 ok"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tool.send_signal(SIGINT);
    const auto result = tool.wait(std::chrono::seconds(5));
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 130);
    EXPECT_EQ(result.err, "\nInterrupted\n");
}

TEST(BleUpdateCli, BrokenOutputPipeDuringTheImageAbortsAndExits130) {
    TempDir dir;
    AdapterSim sim(dir, {"--baud", "115200"});
    Process tool(TANDREL_BLE_UPDATE_PATH, {"-p", sim.port(), write_image(dir, make_image(30000))});
    ASSERT_TRUE(tool.wait_for_stdout("Sending", std::chrono::seconds(10)));
    // No signal is sent in this test. The tool finds out only when it next writes, and must then
    // end in the same way as for Ctrl-C.
    tool.close_stdout();  // the next progress dot meets a broken pipe
    const auto result = tool.wait(std::chrono::seconds(10));
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 130);
    EXPECT_NE(result.err.find("Interrupted"), std::string::npos) << result.err;
    EXPECT_TRUE(heard_abort(sim));
    EXPECT_TRUE(sim.stored_images().empty());
}

// Ctrl-C while waiting for an adapter to be plugged in cuts nothing short.
TEST(BleUpdateCli, InterruptWhileWaitingForAnAdapterExits0) {
    TempDir dir;
    // No port is given and the isolated environment lists none, so the tool has to stop at its
    // prompt.
    Process tool(TANDREL_BLE_UPDATE_PATH, {write_image(dir, make_image(3000))}, isolated(dir));
    ASSERT_TRUE(tool.wait_for_stdout("Please connect", std::chrono::seconds(10)));
    tool.send_signal(SIGINT);
    const auto result = tool.wait(std::chrono::seconds(5));
    // No update had begun, so there is nothing to report as failed, in contrast to the 130 of an
    // interrupted transfer.
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
}

TEST(BleUpdateCli, AnAdapterThatRejectsTheImageIsAFailure) {
    TempDir dir;
    AdapterSim sim(dir, {"--reject-image"});
    const auto result = run_process(TANDREL_BLE_UPDATE_PATH,
                                    {"-p", sim.port(), write_image(dir, make_image(5000))});
    // The transfer itself went well, so the status must come from the adapter's final answer.
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find(R"({"s": "error", "n": 5000, "m": "image rejected"})"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.out.find("Operation complete"), std::string::npos);
    EXPECT_TRUE(sim.stored_images().empty());
}

TEST(BleUpdateCli, ImagesThatAreNoRegularFileAreRefusedAtOnce) {
    TempDir dir;
    AdapterSim sim(dir, {});
    ASSERT_EQ(::mkfifo(dir.file("fifo.bin").c_str(), 0600), 0);
    for (const std::string& image : {dir.file("fifo.bin"), std::string("/dev/zero")}) {
        ProcessOptions options;
        // Much shorter than the usual limit: a tool that blocks on the FIFO or reads /dev/zero
        // without end shows up as timed out instead of holding up the tests.
        options.timeout = std::chrono::seconds(10);
        const auto result =
            run_process(TANDREL_BLE_UPDATE_PATH, {"-p", sim.port(), image}, options);
        EXPECT_FALSE(result.timed_out) << image;
        EXPECT_EQ(result.exit_code, 1) << image;
        EXPECT_NE(result.err.find("Can't open " + image), std::string::npos) << result.err;
    }
    // Neither image led to any traffic, so the adapter keeps the firmware it has.
    EXPECT_TRUE(sim.events().empty());
}

}  // namespace
