// The updater against simulated modules: port table and port choice, queries, programming (the
// stored images must equal the files sent), start, output relay, and the failures on the way.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include <QCryptographicHash>

#include <gtest/gtest.h>

#include "history/history_store.h"
#include "sim/sim_process.h"
#include "tests/history/history_test_support.h"
#include "tests/support/wait.h"
#include "tests/updater/updater_fixture.h"
#include "tools/device/module_update.h"
#include "tools/device/port_enumeration.h"

using namespace std::chrono_literals;
using tandrel::device::FILE_TYPE_SYS_IMG;
using tandrel::device::FILE_TYPE_USER_APP;

namespace tandrel::test {
namespace {

// The simulator's defaults.
constexpr const char* SIM_ID = "3a00f2c41b";
constexpr const char* SIM_REGCODE = "ZK7Q2M9D4X8B1N6V3C5T0W2H8";
constexpr const char* SIM_VERSION = "1.0.3";

// Pads on the right with spaces and never cuts: "Port" at width 12 gets eight spaces, while a text
// already as wide as the column or wider comes back unchanged.
std::string padded_to(std::string text, std::size_t width) {
    if (text.size() < width) text.resize(width, ' ');
    return text;
}

// A run prints this line once it has settled on a port and before it tries to open it, so runs
// that fail later are expected to show it too.
std::string using_port(const std::string& port, const std::string& baud = "115200") {
    return "Using serial port " + port + " " + baud + "\n";
}

using UpdaterPorts = UpdaterTest;

TEST_F(UpdaterPorts, PortTableListsEveryPortWithItsDeviceName) {
    auto kit = plug({"--device", "kit"});
    auto corvane = plug({"--device", "corvane"});
    auto other = plug({"--device", "corvane", "--location", "1-1.4:1.2"});  // not a known interface
    // The table follows enumeration order, which the test reads the same way.
    auto listed = tandrel::device::VirtualPortLister(ports_dir).list_ports();
    ASSERT_EQ(listed.size(), 3u);
    std::map<std::string, std::string> names = {{kit->port(), "Zentrik Module"},
                                                {corvane->port(), "Zentrik Corvane Module"},
                                                {other->port(), "Unknown"}};
    std::size_t width = 0;
    for (const auto& p : listed) width = std::max(width, p.device.size());
    width += 2;
    std::string expected = padded_to("Port", width) + " Description\n";
    for (const auto& p : listed)
        expected += padded_to(p.device, width) + " " + names.at(p.device) + "\n";

    // -k alone starts without the option parser: the same table either way.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-k", "-p", "/dev/none"}, {"-k"}, {"--list-ports"}}) {
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 0) << args.back();
        EXPECT_EQ(r.out, expected) << args.back();
        EXPECT_EQ(r.err, "") << args.back();
    }
}

TEST_F(UpdaterPorts, PortTableShowsControlCharactersInNamesEscaped) {
    // A registered "port" whose name would retitle and clear the terminal and forge a row.
    const std::string name = dir.file("evil\x1b]0;owned\x07\x1b[2J\nforged\xc2\x9b");
    write_file(name, "");
    write_file(ports_dir + "/evil.json",
               nlohmann::json{
                   {"device", name}, {"vid", 0x2FE3}, {"pid", 0x7A3C}, {"location", "1-1.4:1.3"}}
                   .dump());
    auto r = run({"-k"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The column width counts the escaped text, not the raw path: ESC is one byte in the name but
    // four characters in the table.
    const std::string shown = dir.file("evil\\x1b]0;owned\\x07\\x1b[2J\\nforged\\u009b");
    EXPECT_EQ(r.out, padded_to("Port", shown.size() + 2) + " Description\n" +
                         padded_to(shown, shown.size() + 2) + " Zentrik Corvane BLE Adapter\n");
}

// The fallback ports folder lies in /tmp, where another user could make it first and plug in a
// "device" of theirs that the victim then programs.
TEST_F(UpdaterPorts, RegistrationsOthersCanWriteAreIgnoredWithAWarning) {
    auto sim = plug();
    const std::string expected_row = sim->port();
    ASSERT_NE(run({"-k"}).out.find(expected_row), std::string::npos);

    std::string registration;
    for (const auto& entry : std::filesystem::directory_iterator(ports_dir))
        if (entry.path().extension() == ".json") registration = entry.path().string();
    ASSERT_FALSE(registration.empty());
    for (const auto& [what, path, mode] : std::vector<std::tuple<std::string, std::string, mode_t>>{
             {"folder writable by all", ports_dir, 0777},
             {"folder writable by the group", ports_dir, 0770},
             {"file writable by all", registration, 0666}}) {
        // Keeps the mode so that it can be put back right after the run, before the checks.
        // Otherwise the next case would start from a folder that is already ignored and prove
        // nothing. The mask 07777 drops the file type bits: 0100644 becomes 0644.
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        auto r = run({"-k"});
        ::chmod(path.c_str(), before.st_mode & 07777);
        EXPECT_EQ(r.exit_code, 0) << what;
        EXPECT_EQ(r.out.find(expected_row), std::string::npos) << what << "\n" << r.out;
        EXPECT_NE(r.err.find("other users may write the"), std::string::npos) << what << r.err;
    }
    // Safe again: listed again.
    EXPECT_NE(run({"-k"}).out.find(expected_row), std::string::npos);
}

// -d takes the first enumerated port, here the only module plugged, and -p replaces that choice
// even when -d is given as well.
TEST_F(UpdaterPorts, DefaultPortIsTheFirstSerialPortUnlessOneIsNamed) {
    auto sim = plug();
    auto r = run({"-d"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, using_port(sim->port()));

    // Nothing exists at this path, so the run ends with 1, yet the port line is already out.
    r = run({"-d", "-p", dir.file("named")});
    EXPECT_EQ(r.out, using_port(dir.file("named")));
    EXPECT_EQ(r.exit_code, 1);
}

// The rate 9599 is one below the minimum, but the error may appear only after a module turns up.
// The order is prompt, plug, then the baud rate check, which ends the run before a port line is
// printed.
TEST_F(UpdaterPorts, WaitsForAPluggedDeviceBeforeCheckingTheBaudRate) {
    auto p = start({"-d", "-b", "9599"});  // -d finds no port at all: hot-plug wait
    // Plugging before the prompt is seen could let the updater find the port at once, and the
    // waiting path would go untested.
    ASSERT_TRUE(p->wait_for_stdout("Please connect/reconnect the USB cable ", 10s));
    auto sim = plug();
    auto r = p->wait(20s);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Failed to set baudrate, minimum is 9600\n");
    EXPECT_EQ(r.out.rfind("Please connect/reconnect the USB cable ", 0), 0u) << r.out;
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(r.out.find("Using serial port"), std::string::npos);
}

// Both limits are inclusive. With no action asked for, the run opens the port, closes it and ends
// with 0; -w only changes how the port line begins.
TEST_F(UpdaterPorts, OpensAndClosesThePortAtTheBaudRateLimits) {
    auto sim = plug();
    for (const std::string baud : {"9600", "921600"}) {
        auto r = run({"-p", sim->port(), "-b", baud});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, using_port(sim->port(), baud));
        r = run({"-p", sim->port(), "-b", baud, "-w"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "Waiting for serial port " + sim->port() + " " + baud + "\n");
    }
}

struct QueryCase {
    const char* name;
    std::vector<std::string> sim_args;
    std::vector<std::string> args;
    std::string out;  // after the "Using serial port" line
    std::string err;
    int status;
};

void PrintTo(const QueryCase& c, std::ostream* os) {
    *os << c.name;
}

class UpdaterQueries : public UpdaterTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(UpdaterQueries, AnswersTheFirstQueryAndEndsTheRun) {
    const QueryCase& c = GetParam();
    auto sim = plug(c.sim_args);
    std::vector<std::string> args = {"-p", sim->port()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run(args);
    EXPECT_EQ(r.out, using_port(sim->port()) + c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, UpdaterQueries,
    ::testing::Values(
        QueryCase{"id", {}, {"-i"}, std::string("ID:") + SIM_ID + "\r\n\n", "", 0},
        QueryCase{"regcode",
                  {},
                  {"-c"},
                  std::string("Registration code:") + SIM_REGCODE + "\r\n\n",
                  "",
                  0},
        QueryCase{"version", {}, {"-v"}, std::string(SIM_VERSION) + "\r\n\n", "", 0},
        // Options in any order: -i wins over -c and -v, and nothing is started or programmed.
        QueryCase{"id_wins",
                  {},
                  {"-s", "-v", "-c", "-i", "-f", "none.bin"},
                  std::string("ID:") + SIM_ID + "\r\n\n",
                  "",
                  0},
        QueryCase{"regcode_from_an_echoing_module",
                  {"--echo"},
                  {"-c"},
                  std::string("Registration code:") + SIM_REGCODE + "\r\n\n",
                  "",
                  0},
        // A bootloader before 0.9.0 does not know "V": its last answer is shown as bytes.
        QueryCase{"version_of_an_old_bootloader",
                  {"--old-bootloader"},
                  {"-v"},
                  "b'Unknown command\\r\\n'\n",
                  "",
                  0},
        QueryCase{"bad_id", {"--id", "12345xyz"}, {"-i"}, "ID:", "Failed to read ID", 1},
        QueryCase{"short_regcode",
                  {"--regcode", "short"},
                  {"-c"},
                  "Registration code:",
                  "Failed to read regcode",
                  1}),
    [](const auto& info) { return std::string(info.param.name); });

using UpdaterProgramming = UpdaterTest;

// One file with two segments becomes two image commands, and the segment type picks the command:
// a4000 for the system image, s for the user application. Sizes are shown in K rounded up, so
// 20580 bytes print as 21K and 1000 as 1K.
TEST_F(UpdaterProgramming, MergedSystemImageProgramsEverySegmentInFileOrder) {
    const std::string system_image = pattern_bytes(20480 + 100, 1);  // two progress dots
    const std::string user_app = pattern_bytes(1000, 2);
    const std::string merged =
        write_bytes("fw_all.bin", merged_segment(FILE_TYPE_SYS_IMG, system_image) +
                                      merged_segment(FILE_TYPE_USER_APP, user_app));
    auto sim = plug({"--images", images_dir()});
    auto r = run({"-f", merged, "-p", sim->port()});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, using_port(sim->port()) +  //
                         "\nProgramming " + merged + "(system image) (21K) ..done\n" +
                         "\nProgramming " + merged + "(user application) (1K) done\n" +
                         "\nUpdate done!\n\n");
    // The module receives whole blocks, so the source is padded in the same way before it is
    // compared.
    EXPECT_EQ(received_image(1, "a4000"), padded_to_block(system_image));
    EXPECT_EQ(received_image(2, "s"), padded_to_block(user_app));
    // Stored files are named by running number and image command, so this list proves the order
    // and that nothing further was sent.
    EXPECT_EQ(received_files(), (std::vector<std::string>{"0001-a4000.bin", "0002-s.bin"}));
}

// Merged images are split in memory: neither -f nor -m leaves a segment file in TMPDIR.
TEST_F(UpdaterProgramming, MergedImagesLeaveNoFileBehind) {
    const std::string merged =
        write_bytes("fw_all.bin", merged_segment(FILE_TYPE_SYS_IMG, pattern_bytes(700, 1)) +
                                      merged_segment(tandrel::device::FILE_TYPE_NETWORK_INFO, pattern_bytes(300, 2)));
    std::filesystem::create_directories(dir.file("tmp"));
    for (const char* option : {"-f", "-m"}) {
        auto sim = plug({"--images", images_dir()});
        auto r = run({option, merged, "-p", sim->port()});
        EXPECT_EQ(r.exit_code, 0) << option << ": " << r.err;
        EXPECT_TRUE(std::filesystem::is_empty(dir.file("tmp"))) << option;
    }
    EXPECT_EQ(received_files(), (std::vector<std::string>{"0001-a4000.bin", "0002-o.bin",
                                                          "0003-a4000.bin", "0004-o.bin"}));
}

// `updater` programs through the engine itself: alone, without updater-record beside it, a run
// with images still prints the engine's --json lines and names the module it programmed.
TEST_F(UpdaterProgramming, AloneItProgramsThroughTheEngine) {
    const std::string alone = dir.file("bin-alone/updater");
    std::filesystem::create_directories(dir.file("bin-alone"));
    std::filesystem::copy_file(updater_path(), alone);
    const std::string image = write_bytes("system.bin", pattern_bytes(1000, 9));
    auto sim = plug({"--images", images_dir()});
    auto r = tandrel::run_process(alone, {"--json", "-p", sim->port(), "-f", image}, options());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
    const auto result = nlohmann::json::parse(last, nullptr, false);
    ASSERT_FALSE(result.is_discarded()) << r.out;
    EXPECT_EQ(result["event"], "result");
    EXPECT_EQ(result["result"], "pass");
    EXPECT_FALSE(result.value("module_id", "").empty()) << last;
    EXPECT_EQ(received_image(1, "a4000"), padded_to_block(pattern_bytes(1000, 9)));
}

// Each option has its own image command: -u sends s, -n sends o, -t sends a4000, and -r sends the
// one it is given with its case kept, so S and s stay different.
TEST_F(UpdaterProgramming, RawPairsAndTheFixedOrderOfImageOptions) {
    const std::string a = pattern_bytes(300, 3), b = pattern_bytes(129, 4),
                      n = pattern_bytes(64, 5), t = pattern_bytes(256, 6), u = pattern_bytes(10, 7);
    const std::string fa = write_bytes("a.bin", a), fb = write_bytes("b.bin", b),
                      fn = write_bytes("n.bin", n), ft = write_bytes("t.bin", t),
                      fu = write_bytes("u.bin", u);
    auto sim = plug({"--images", images_dir(), "--accept", "Z7"});
    // Given backwards; programmed as -u, -n, then the -r pairs in their order, then -t.
    auto r = run({"-t", ft, "-r", "Z7", fa, "-r", "S", fb, "-n", fn, "-u", fu, "-p", sim->port()});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, using_port(sim->port()) + "\nProgramming " + fu + " (1K) done\n" +
                         "\nProgramming " + fn + " (1K) done\n" + "\nProgramming " + fa +
                         " (1K) done\n" + "\nProgramming " + fb + " (1K) done\n" +
                         "\nProgramming " + ft + " (1K) done\n" + "\nUpdate done!\n\n");
    EXPECT_EQ(received_image(1, "s"), padded_to_block(u));
    EXPECT_EQ(received_image(2, "o"), padded_to_block(n));
    EXPECT_EQ(received_image(3, "Z7"), padded_to_block(a));
    EXPECT_EQ(received_image(4, "S"), padded_to_block(b));
    EXPECT_EQ(received_image(5, "a4000"), padded_to_block(t));
}

TEST_F(UpdaterProgramming, MergedFileWithABadChecksum) {
    std::string merged = merged_segment(FILE_TYPE_USER_APP, pattern_bytes(500, 8));
    merged[100] ^= 0x01;
    const std::string file = write_bytes("broken_merged.bin", merged);
    auto sim = plug({"--images", images_dir()});

    auto r = run({"-p", sim->port(), "-m", file});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Failed to extract files\n");
    EXPECT_EQ(r.out, using_port(sim->port()));

    // As a system image it is not examined further: it is sent whole.
    r = run({"-p", sim->port(), "-f", file});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(received_image(1, "a4000"), padded_to_block(merged));
    // The number 0001 belongs to the -f run, which shows that the -m run before it sent no image.
    EXPECT_EQ(received_files(), std::vector<std::string>{"0001-a4000.bin"});
}

TEST_F(UpdaterProgramming, FilesThatCannotBeOpened) {
    auto sim = plug({"--images", images_dir()});
    const std::string missing = dir.file("missing.bin");
    const std::string good = write_bytes("good.bin", pattern_bytes(200, 9));
    // -f, -u and -m files are examined before anything is sent.
    for (const std::string option : {"-f", "-u", "-m"}) {
        auto r = run({"-p", sim->port(), "-n", good, option, missing});
        EXPECT_EQ(r.exit_code, 1) << option;
        EXPECT_EQ(r.err, "\nCan't open " + missing + "\n") << option;
        EXPECT_EQ(r.out, using_port(sim->port())) << option;
    }
    auto r = run({"-p", sim->port(), "-f", dir.path()});  // a folder is no image either
    EXPECT_EQ(r.err, "\nCan't open " + dir.path() + "\n");
    EXPECT_TRUE(received_files().empty());
    // Every image is read before the module is touched: a missing -n or -t file leaves the unit
    // as it was, instead of half programmed.
    for (const std::string option : {"-n", "-t"}) {
        r = run({"-p", sim->port(), "-f", good, option, missing});
        EXPECT_EQ(r.exit_code, 1) << option;
        EXPECT_NE(r.err.find(missing + " is missing or not a file"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, using_port(sim->port())) << option;
        EXPECT_TRUE(received_files().empty()) << option;
    }
}

TEST_F(UpdaterProgramming, OnlyRegularFilesAreImages) {
    // A FIFO would block the open, /dev/zero never ends, a folder has no size: each is refused
    // before the bootloader is captured, whichever option names it.
    auto sim = plug({"--images", images_dir()});
    const std::string fifo = dir.file("image.fifo");
    // No process opens the other end, so an open that waits for a writer would hang until the
    // run's time limit.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& file : {fifo, std::string("/dev/zero"), dir.path()}) {
        // -r takes two values, so each set is appended whole. Three files with six options make 18
        // runs on one module.
        const std::vector<std::vector<std::string>> option_sets{
            {"-f", file}, {"-u", file},          {"-m", file},
            {"-n", file}, {"-r", "a4000", file}, {"-t", file}};
        for (const auto& option : option_sets) {
            std::vector<std::string> args{"-p", sim->port()};
            args.insert(args.end(), option.begin(), option.end());
            auto r = run(args);
            EXPECT_FALSE(r.timed_out) << option[0] << " " << file;
            EXPECT_EQ(r.exit_code, 1) << option[0] << " " << file;
            EXPECT_EQ(r.err, "\nCan't open " + file + "\n") << option[0] << " " << file;
            EXPECT_EQ(r.out, using_port(sim->port())) << option[0] << " " << file;
        }
    }
    EXPECT_TRUE(received_files().empty());
}

TEST_F(UpdaterProgramming, AFailedTransferIsReportedWithTheError) {
    const std::string file = write_bytes("sys.bin", pattern_bytes(1000, 10));
    auto sim = plug({"--images", images_dir(), "--fail-image-commands", "3"});
    auto r = run({"-p", sim->port(), "-f", file, "-s"});
    EXPECT_EQ(r.exit_code, 1);
    // Worded as every front end words a refused image command.
    EXPECT_EQ(r.err,
              "updated failed\nthe module refused the system image (command \"a4000\"): check "
              "that the right system image is on the module\n");
    EXPECT_EQ(r.out, using_port(sim->port()) + "\nProgramming " + file + " (1K) ");
    EXPECT_TRUE(received_files().empty());
}

TEST_F(UpdaterProgramming, AModuleUnpluggedDuringTheTransfer) {
    // The image is longer than the count given to --unplug-after, so the port vanishes while there
    // is still data to send.
    const std::string file = write_bytes("sys.bin", pattern_bytes(50000, 11));
    auto sim = plug({"--unplug-after", "20000"});
    auto r = run({"-p", sim->port(), "-f", file});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("updated failed\n", 0), 0u) << r.err;
    // The wording is left open; some text has to stand between the heading and the last newline.
    EXPECT_GT(r.err.size(), std::string("updated failed\n\n").size()) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_EQ(r.out.find("Update done!"), std::string::npos);
}

// Ctrl-C, SIGTERM, SIGHUP or a reader that went away in the middle of an image: the module is told
// to drop it (CAN CAN) before the port closes, so it listens again at once; a script sees the run
// was cut short.
struct Interruption {
    const char* name;
    const char* after;  // output after which it comes
    std::function<void(Process&)> interrupt;
    int dies_of = 0;  // the signal the updater ends by, 0: it exits
    // What the module must have noted first (its trace); the output above can come before it.
    const char* module_event = nullptr;
};

// GoogleTest finds this by argument-dependent lookup and shows the name with a failed case;
// without it the struct would be printed as raw bytes.
void PrintTo(const Interruption& i, std::ostream* os) {
    *os << i.name;
}

class UpdaterInterrupted : public UpdaterTest,
                           public ::testing::WithParamInterface<Interruption> {};

TEST_P(UpdaterInterrupted, ProgrammingCancelsTheTransferBeforeThePortCloses) {
    const std::string file = write_bytes("sys.bin", pattern_bytes(200000, 12));
    const std::string trace = dir.file("sim.trace");
    tandrel::sim::SimProcess sim({"--trace", "--baud", "115200", "--images", images_dir()},
                                 ports_dir, trace);
    auto p = start({"-p", sim.port(), "-f", file});
    ASSERT_TRUE(p->wait_for_stdout(GetParam().after, 20s)) << p->out() << p->err();
    if (const char* event = GetParam().module_event) {
        ASSERT_TRUE(
            wait_until([&] { return read_file(trace).find(event) != std::string::npos; }, 20s))
            << read_file(trace);
    }
    GetParam().interrupt(*p);
    auto r = p->wait(5s);
    EXPECT_FALSE(r.timed_out);
    if (GetParam().dies_of == 0) {
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exit_code, 130);
        EXPECT_NE(r.err.find("Interrupted"), std::string::npos) << r.err;
    } else {
        EXPECT_FALSE(r.exited);
        EXPECT_EQ(r.term_signal, GetParam().dies_of);
    }
    EXPECT_EQ(r.out.find("Update done!"), std::string::npos);

    // The module heard the cancel and listens again: a query works at once.
    EXPECT_TRUE(wait_until(
        [&] {
            return read_file(trace).find("abandoned: cancelled by the sender") != std::string::npos;
        },
        5s))
        << read_file(trace);
    ProcessOptions o = options();
    o.timeout = 10s;
    auto query = run_process(updater_path(), {"-p", sim.port(), "-v"}, o);
    EXPECT_EQ(query.exit_code, 0) << query.out << query.err;
    EXPECT_TRUE(received_files().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, UpdaterInterrupted,
    ::testing::Values(
        // The first progress dot: inside the transfer.
        Interruption{"ctrl_c", "K) .", [](Process& p) { p.send_signal(SIGINT); }},
        Interruption{"sigterm", "K) .", [](Process& p) { p.send_signal(SIGTERM); }, SIGTERM},
        // The terminal closed, or the SSH session dropped.
        Interruption{"sighup", "K) .", [](Process& p) { p.send_signal(SIGHUP); }, SIGHUP},
        Interruption{"broken_pipe", "K) .", [](Process& p) { p.close_stdout(); }},
        // Right after the image command: the module may already wait for blocks.
        Interruption{"ctrl_c_after_the_command", "K) ", [](Process& p) { p.send_signal(SIGINT); },
                     0, ": receiving"}),
    [](const auto& info) { return std::string(info.param.name); });

// --record writes the run, passed or failed, into the unit history, field by field what the
// module received: its ID and registration code, each image under its role with the digest of
// the bytes sent, the failed step; "job" is no port path. Without it the history is untouched.
TEST_F(UpdaterProgramming, RecordWritesEveryRunIntoTheHistory) {
    tandrel::history::testing::ensure_application();
    const std::vector<std::string> env = {"XDG_DATA_HOME=" + dir.file("data"),
                                          "TANDREL_HISTORY_DATABASE="};
    const std::string sys = write_bytes("sys.bin", pattern_bytes(3000, 12));
    const std::string app = write_bytes("app.bin", pattern_bytes(1500, 13));
    const std::string net = write_bytes("net.bin", pattern_bytes(700, 14));
    {
        auto plain = plug();
        ASSERT_EQ(run({"-f", sys, "-p", plain->port()}, env).exit_code, 0);
        EXPECT_FALSE(std::filesystem::exists(dir.file("data")));
    }
    auto sim = plug({"--images", images_dir(), "--regcode", "REGCODEOFTHISUNIT12345678"});
    auto r = run({"--record", "-f", sys, "-u", app, "-n", net, "-p", sim->port()}, env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(received_files(),
              (std::vector<std::string>{"0001-a4000.bin", "0002-s.bin", "0003-o.bin"}))
        << r.out;
    // The same unit again, now refusing the image.
    sim.reset();
    auto failing = plug({"--fail-image-commands", "3", "--regcode", "REGCODEOFTHISUNIT12345678"});
    EXPECT_EQ(run({"--record", "-f", sys, "-p", failing->port()}, env).exit_code, 1);

    auto store = tandrel::history::HistoryStore::open_local(
        QString::fromStdString(dir.file("data/Zentrik/Tandrel/history.sqlite3")));
    auto runs = store->list_runs({}, 10);
    ASSERT_EQ(runs.size(), 2u);
    if (runs[0].result == "pass") std::swap(runs[0], runs[1]);
    const auto failed = store->find_run(runs[0].run_uuid);
    EXPECT_EQ(failed->result, "fail");
    EXPECT_EQ(failed->module_id, SIM_ID);
    EXPECT_EQ(failed->failed_step, "system image");
    EXPECT_EQ(failed->error_text,
              "the module refused the system image (command \"a4000\"): check that the right "
              "system image is on the module");
    EXPECT_TRUE(failed->images.empty());  // nothing went in
    EXPECT_GE(failed->retries, 2);        // the command was sent three times

    const auto run = store->find_run(runs[1].run_uuid);
    EXPECT_EQ(run->result, "pass");
    EXPECT_EQ(run->tool, "updater");
    EXPECT_EQ(run->job, "");
    EXPECT_EQ(run->module_id, SIM_ID);
    EXPECT_EQ(run->registration_code, "REGCODEOFTHISUNIT12345678");
    EXPECT_EQ(run->failed_step, "");
    EXPECT_EQ(run->retries, 0);
    const std::vector<std::tuple<QString, std::string, qint64>> expected = {
        {"system image", sys, 3000}, {"user application", app, 1500},
        {"network information", net, 700}};
    ASSERT_EQ(run->images.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& [role, file, size] = expected[i];
        EXPECT_EQ(run->images[i].role, role);
        EXPECT_EQ(run->images[i].file_name.toStdString(), file);
        EXPECT_EQ(run->images[i].size, size);
        EXPECT_EQ(run->images[i].sha256,
                  QCryptographicHash::hash(QByteArray::fromStdString(read_file(file)),
                                           QCryptographicHash::Sha256)
                      .toHex());
        EXPECT_EQ(run->images[i].source, "file");
    }
}

using UpdaterApplication = UpdaterTest;

TEST_F(UpdaterApplication, StartSendsBootWithoutCapturingTheBootloader) {
    // A module already running its application ignores "U": a capture would fail after many
    // seconds, so a quick clean exit shows that none was tried.
    auto sim = plug({"--start", "app", "--app-interval", "3600000"});
    ProcessOptions o = options();
    o.timeout = 5s;
    auto r = run_process(updater_path(), {"-p", sim->port(), "-s"}, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, using_port(sim->port()) + "Starting the application\n");
}

TEST_F(UpdaterApplication, StartThenListenRelaysTheApplicationUntilCtrlC) {
    auto sim = plug({"--app-interval", "20"});
    // A capture first (as after an update), so the bootloader takes the "b" that -s sends.
    ASSERT_EQ(run({"-p", sim->port(), "-v"}).exit_code, 0);
    auto p = start({"-p", sim->port(), "-s", "-l"});
    ASSERT_TRUE(p->wait_for_stdout("tick 3\r\n", 10s)) << p->out() << p->err();
    p->send_signal(SIGINT);
    auto r = p->wait(10s);
    EXPECT_TRUE(r.exited);
    // Ctrl-C is the normal way to end listening, so it gives 0 here, unlike the 130 of an
    // interrupted transfer.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    // Compared as a prefix, since the number of further ticks depends on when the signal lands.
    // The CR LF pairs show that line ends are relayed unchanged.
    EXPECT_EQ(
        r.out.rfind(using_port(sim->port()) + "Starting the application\nDumping debug output\n"
                                              "Zentrik application running, tick 1\r\n"
                                              "Zentrik application running, tick 2\r\n",
                    0),
        0u)
        << r.out;
}

TEST_F(UpdaterApplication, ListeningEndsWithTheErrorWhenTheModuleIsUnplugged) {
    auto sim = plug({"--start", "app", "--app-interval", "20"});
    auto p = start({"-p", sim->port(), "-l"});
    // Relayed text proves that the updater is listening when the port goes away; stopping the
    // module earlier could test the opening instead.
    ASSERT_TRUE(p->wait_for_stdout("tick 2\r\n", 10s)) << p->err();
    sim->stop();
    auto r = p->wait(10s);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), '\n');
}

// The terminal program runs first and alone, then the updater opens the port and -i gets its
// answer. The output shows the same order, with the debug line ahead of the port line.
TEST_F(UpdaterApplication, DebugTerminalRunsOnTheClosedPortBeforeTheRunGoesOn) {
    auto sim = plug();
    // The stub fills this file: its arguments on the first line, a marker if the updater has the
    // port among its open files, then the module's reply to "U". It takes the port from its last
    // argument and limits the read to five seconds.
    std::string record = dir.file("argv.txt");
    // The stub notes whether its parent, the updater, holds the port, then talks to the module.
    std::string stub = write_bytes(
        "terminal.sh",
        "#!/bin/sh\nport=\"$(eval echo \\${$#})\"\necho \"$@\" > \"$RECORD\"\n"
        "for f in /proc/$PPID/fd/*; do\n"
        "  [ \"$(readlink \"$f\")\" = \"$port\" ] && echo 'PORT HELD BY UPDATER' >> \"$RECORD\"\n"
        "done\n"
        "exec 3<>\"$port\" && printf U >&3 && timeout 5 head -n 1 <&3 >> \"$RECORD\"\n");
    // The updater executes the stub as a program, so the file needs execute permission.
    std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
    auto r = run({"-x", "-i", "-p", sim->port()}, {"TANDREL_TERMINAL=" + stub, "RECORD=" + record});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Entering interactive debug mode\n" + using_port(sim->port()) +
                         "ID:" + SIM_ID + "\r\n\n");
    std::string recorded = read_file(record);
    // Compared as a prefix because the reply follows the arguments. The stub's echo joins
    // arguments with one space, so a double space marks an empty argument, as after --imap.
    EXPECT_EQ(
        recorded.rfind(
            "-b 115200 -f n -y n -d 8 -p 1 --imap  --omap  --emap  -q " + sim->port() + "\n", 0),
        0u)
        << recorded;
    EXPECT_EQ(recorded.find("PORT HELD BY UPDATER"), std::string::npos) << recorded;
    EXPECT_NE(recorded.find("Bootloader"), std::string::npos) << recorded;
}

}  // namespace
}  // namespace tandrel::test
