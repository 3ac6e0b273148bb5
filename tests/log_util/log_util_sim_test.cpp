// log_util against simulated modules: reading, storing and decoding the log, the purge question,
// which port it takes, waiting for a port, a module that must be reset first, and interrupts while
// it waits on the module.
#include <signal.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <QCryptographicHash>

#include "history/history_store.h"
#include "tests/device/pty_peer.h"
#include "tests/history/history_test_support.h"
#include "tests/log_util/log_util_fixture.h"
#include "tools/device/port_enumeration.h"

namespace fs = std::filesystem;

namespace tandrel::test {
namespace {

// The second line of a port that is not there: why, and what to do.
constexpr const char* NO_SUCH_PORT =
    "No such port: nothing is plugged in under this name. Plug the device in, or choose the port "
    "it shows under now.\n";

using LogUtilRead = LogUtilTest;

// The simulated module's own ID. It must also turn up as the name of the unit's folder and as the
// module ID of a recorded run.
constexpr const char* SIM_ID = "3a00f2c41b";

// `name` becomes part of the test's name, so it may hold letters, digits and underscores.
// `baudrate` is the rate the tool has to print.
struct ReadCase {
    std::string name;
    std::vector<std::string> sim_args;
    std::vector<std::string> tool_args;
    unsigned baudrate;
};

// GoogleTest finds this by argument type and uses it in its messages; without it a case would be
// shown as raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class LogUtilReadLines : public LogUtilTest, public ::testing::WithParamInterface<ReadCase> {};

// The module dumps a known log and the test checks both ends: the text on stdout, and the stored
// file against the bytes the module was given. The cases change the line's behaviour, never the
// expected bytes.
TEST_P(LogUtilReadLines, StoresTheModulesLogByteForByteThenPrintsItDecoded) {
    const std::string log = mixed_log(300);
    const ReadCase& c = GetParam();
    auto sim = plug_with_log(log, c.sim_args);
    const std::string file = dir.file(c.name + ".bin");
    std::vector<std::string> args = {"-p", sim->port(), "-o", file};
    args.insert(args.end(), c.tool_args.begin(), c.tool_args.end());
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, reading_output(sim->port(), file, log, c.baudrate));
    EXPECT_TRUE(read_file(file) == log);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LogUtilReadLines,
    ::testing::Values(ReadCase{"plain", {}, {}, 115200},
                      // Echoed commands and a line paced at 9600 bit/s must not change what is
                      // stored.
                      ReadCase{"echo", {"--echo"}, {}, 115200},
                      ReadCase{"baud_9600", {"--baud", "9600"}, {"-b", "9600"}, 9600}),
    [](const auto& info) { return info.param.name; });

// plug() gives the module no log. The file must still be created, and stays empty. Its name is
// printed as "log.bin", relative to the working folder, not as a full path.
TEST_F(LogUtilRead, AnEmptyLogIsAnEmptyFileAndNoLogFound) {
    auto sim = plug();
    auto r = run({"-p", sim->port()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, reading_output(sim->port(), "log.bin", ""));
    EXPECT_TRUE(r.out.ends_with("Decoding log.bin\nNo log found\n"));
    EXPECT_EQ(read_file(dir.file("work/log.bin")), "");
}

TEST_F(LogUtilRead, WithoutOptionsWaitsForANewlyPluggedModuleAndWritesLogBin) {
    const std::string log = mixed_log(40);
    auto already_there = plug();  // not the one being plugged in: never taken
    auto p = start({});
    // Two dots mean that the waiting loop has gone round with the first module already listed.
    // Plugging the second one in earlier could make it look like a port that was there from the
    // start.
    ASSERT_TRUE(p->wait_for_stdout("Please connect/reconnect the USB cable ..", OUTPUT_WAIT));
    auto sim = plug_with_log(log);
    auto r = p->wait(OUTPUT_WAIT);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string prompt = "Please connect/reconnect the USB cable ";
    ASSERT_TRUE(r.out.starts_with(prompt)) << r.out;
    // The number of dots depends on timing, so the first character after them is looked up
    // instead. The prompt has 39 characters; with three dots both searches must give 42. Anything
    // else on that line makes them differ.
    const auto line_end = r.out.find('\n');
    EXPECT_EQ(r.out.find_first_not_of('.', prompt.size()), line_end) << r.out;
    EXPECT_EQ(r.out.substr(line_end + 1), reading_output(sim->port(), "log.bin", log));
    EXPECT_TRUE(read_file(dir.file("work/log.bin")) == log);
}

TEST_F(LogUtilRead, WaitsForANamedPortThatIsNotThereYet) {
    // The port's name exists before the device does: a link the test points at the module later.
    const std::string link = dir.file("ttyZentrik");
    auto p = start({"-p", link, "-w"});
    ASSERT_TRUE(p->wait_for_stdout("Waiting for serial port " + link + "\n", OUTPUT_WAIT));
    const std::string log = mixed_log(20);
    auto sim = plug_with_log(log);
    // Comes last, once the module has a port for the link to point at. The tool must go on naming
    // the link, not the port behind it.
    fs::create_symlink(sim->port(), link);
    auto r = p->wait(OUTPUT_WAIT);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Using serial port " + link + " 115200\nWaiting for serial port " + link +
                         "\nStart reading the log\nWriting log to log.bin\nDecoding log.bin\n" +
                         decoded_text(log));
}

// The module's line pace: its own default, or 9600 bit/s.
class LogUtilReadAfterReset : public LogUtilTest,
                              public ::testing::WithParamInterface<std::vector<std::string>> {};

// The module starts in its application, where the tool cannot read the log, so the tool asks for a
// reset and keeps waiting. The test gives the reset with a signal, after which the same run must
// read, store and decode the log without being started again.
TEST_P(LogUtilReadAfterReset, AModuleThatMustBeResetFirstIsReadOnceItIsReset) {
    const std::string log = mixed_log(60);
    std::vector<std::string> sim_args = {"--start", "app", "--app-interval", "200"};
    sim_args.insert(sim_args.end(), GetParam().begin(), GetParam().end());
    auto sim = plug_with_log(log, sim_args);
    const std::string file = dir.file("reset.bin");
    auto p = start({"-p", sim->port(), "-o", file});
    // The dot at the end is the first sign of waiting, so the reset arrives while the tool is
    // listening for it.
    ASSERT_TRUE(p->wait_for_stdout("Please reset the device.", OUTPUT_WAIT)) << p->err();
    sim->signal(SIGUSR1);  // the kit's reset line
    auto r = p->wait(OUTPUT_WAIT);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The tool gets no -b in either case, so it prints 115200 even for the module paced at 9600.
    // The dots are left out here because their number varies; the search below skips them.
    const std::string head =
        "Using serial port " + sim->port() + " 115200\nPlease reset the device";
    ASSERT_TRUE(r.out.starts_with(head)) << r.out;
    const auto line_end = r.out.find('\n', head.size());
    EXPECT_EQ(r.out.find_first_not_of('.', head.size()), line_end) << r.out;
    EXPECT_EQ(r.out.substr(line_end + 1), "Start reading the log\nWriting log to " + file +
                                              "\nDecoding " + file + "\n" + decoded_text(log));
    EXPECT_TRUE(read_file(file) == log);
}

INSTANTIATE_TEST_SUITE_P(Paces, LogUtilReadAfterReset,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"--baud", "9600"}),
                         [](const auto& info) {
                             // The parameter is a plain list of options without a name of its own,
                             // so the name is derived from whether the list is empty.
                             return std::string(info.param.empty() ? "default_pace" : "baud_9600");
                         });

// The tool does not create the missing folder. The dump has been read by then, and since "Writing
// log to" is the last line, nothing is decoded after the failure.
TEST_F(LogUtilRead, AnOutputFileThatCannotBeWrittenEndsWithStatusOne) {
    auto sim = plug_with_log(mixed_log(5));
    const std::string file = dir.file("no-such-folder/log.bin");
    auto r = run({"-p", sim->port(), "-o", file});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.out.ends_with("Writing log to " + file + "\n")) << r.out;
    EXPECT_EQ(r.err, "Failed to write " + file + ": No such file or directory\n");
}

// There is no "Writing log to" line and no file: the output file is opened after the whole dump
// has arrived, so a lost module leaves no partial log behind. The error is checked just for the
// port's name.
TEST_F(LogUtilRead, AModuleUnpluggedDuringTheDumpEndsWithTheErrorAndNoFile) {
    // The module goes away once it has received "U" and "x".
    auto sim = plug_with_log(mixed_log(5), {"--unplug-after", "2"});
    auto r = run({"-p", sim->port()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Using serial port " + sim->port() + " 115200\nStart reading the log\n");
    EXPECT_NE(r.err.find("Serial port " + sim->port()), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir.file("work/log.bin")));
}

using LogUtilPorts = LogUtilTest;

// Options naming ports; "SECOND" stands for the second listed port.
struct PortChoice {
    const char* name;
    std::vector<std::string> args;
    // True when the first listed port must be used, whatever -p says.
    bool takes_first;
};

void PrintTo(const PortChoice& c, std::ostream* os) {
    *os << c.name;
}

class LogUtilPortChoice : public LogUtilTest, public ::testing::WithParamInterface<PortChoice> {};

// Which port is "first" is decided by the lister and not by the order of plugging in, so the test
// asks a lister on the same folder. Both modules must stay alive until the tool has run.
TEST_P(LogUtilPortChoice, DefaultPortIsTheFirstListedEvenWhenAPortIsNamed) {
    auto a = plug();
    auto b = plug();
    const auto listed = tandrel::device::VirtualPortLister(ports_dir).list_ports();
    ASSERT_EQ(listed.size(), 2u);
    const std::string first = listed[0].device;
    const std::string second = listed[1].device;
    std::vector<std::string> args = GetParam().args;
    // The cases are built before any module exists, so they hold a placeholder that is replaced
    // once the real port is known.
    for (auto& arg : args)
        if (arg == "SECOND") arg = second;
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string used = GetParam().takes_first ? first : second;
    // Only the first line matters here; reading the modules' empty logs is covered by another
    // test.
    EXPECT_TRUE(r.out.starts_with("Using serial port " + used + " 115200\n")) << r.out;
}

// -d is given before and after -p to show that their order makes no difference.
INSTANTIATE_TEST_SUITE_P(
    Options, LogUtilPortChoice,
    ::testing::Values(PortChoice{"default_first", {"-d", "-p", "SECOND"}, true},
                      PortChoice{"default_last", {"-p", "SECOND", "-d"}, true},
                      PortChoice{"named", {"-p", "SECOND"}, false},
                      PortChoice{"default_alone", {"-d"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// With no port listed, -d has nothing to choose and the named port stays in force. That port does
// not exist, so its name in the error shows which one was tried.
TEST_F(LogUtilPorts, DefaultPortWithoutAnySerialPortKeepsTheNamedOne) {
    const std::string port = dir.file("ttyUSB3");
    auto r = run({"-d", "-p", port});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Using serial port " + port + " 115200\nFailed to open " + port + "\n" + NO_SUCH_PORT);
}

// Looks at what a purge leaves in the test's data folder: the copy in the unit's folder and the
// run in the history file. Both helpers are meant to be called after the tool has ended.
class LogUtilPurge : public LogUtilTest {
  protected:
    // The one safety copy a purge left in the unit's folder ("" when there is none or several).
    std::string only_purge_copy() const {
        std::vector<std::string> found;
        // With an error code, a missing folder gives an empty walk instead of an exception, which
        // is the normal case when no purge took place.
        std::error_code ec;
        for (const auto& e :
             fs::recursive_directory_iterator(dir.file("data/Zentrik/Tandrel/units"), ec))
            if (e.is_regular_file()) found.push_back(e.path().string());
        // An empty path makes the caller's comparison with the tool's output fail, so several
        // copies are noticed just as a missing one is.
        if (found.size() != 1) return {};
        const std::string& path = found.front();
        EXPECT_EQ(fs::path(path).parent_path().filename(), SIM_ID) << path;
        EXPECT_TRUE(fs::path(path).filename().string().starts_with("log-before-purge-")) << path;
        return path;
    }
    std::vector<tandrel::history::Run> recorded_runs() const {
        tandrel::history::testing::ensure_application();
        const QString file = QString::fromStdString(dir.file("data/Zentrik/Tandrel/history.sqlite3"));
        // Without --record, or before any run, there may be no history file; that counts as no
        // runs.
        if (!fs::exists(file.toStdString())) return {};
        auto store = tandrel::history::HistoryStore::open_local(file);
        std::vector<tandrel::history::Run> runs;
        for (const auto& summary : store->list_runs({}, 100))
            runs.push_back(*store->find_run(summary.run_uuid));
        return runs;
    }
};

// Ends without a line feed, and piped input is not echoed. Repeated questions and the line after
// the answer therefore follow on the same output line.
const char* const QUESTION = "Do you want to purge the log [y/n]? ";

std::string repeated(const std::string& text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += text;
    return all;
}

// `answers` is the whole standard input, and `questions` is how often the tool must ask before it
// is satisfied or the input ends. A case without sim_args gets a module with default behaviour.
struct PurgeCase {
    const char* name;
    std::string answers;
    int questions;
    bool purged;
    std::vector<std::string> sim_args = {};
};

void PrintTo(const PurgeCase& c, std::ostream* os) {
    *os << c.name;
}

class LogUtilPurgeAnswers : public LogUtilPurge, public ::testing::WithParamInterface<PurgeCase> {};

// An answer counts only when the line is exactly y or n in either case. "\n maybe\n y\nY\n" holds
// four lines, and " y" is refused for its leading blank, so the question appears four times before
// the last line is accepted.
TEST_P(LogUtilPurgeAnswers, AsksUntilYOrNAndPurgesOnlyOnYes) {
    const std::string log = mixed_log(10);
    const PurgeCase& c = GetParam();
    auto sim = plug_with_log(log, c.sim_args);
    auto r = run({"-x", "-p", sim->port()}, c.answers);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The question comes before the "Using serial port" line, so after a no the output holds
    // nothing but questions.
    std::string expected = repeated(QUESTION, c.questions);
    if (c.purged)
        expected += "Using serial port " + sim->port() + " 115200\nLog copy kept in " +
                    only_purge_copy() + "\nThe log has been purged\n";
    EXPECT_EQ(r.out, expected);

    // Nothing is read or decoded in this mode; reading afterwards shows what the module kept.
    EXPECT_FALSE(fs::exists(dir.file("work/log.bin")));
    // The same simulated module is still running, so a second run shows its real state: an empty
    // log after a purge, or else every byte of the original.
    auto after = run({"-p", sim->port(), "-o", dir.file("after.bin")});
    EXPECT_EQ(read_file(dir.file("after.bin")), c.purged ? "" : log);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, LogUtilPurgeAnswers,
    ::testing::Values(PurgeCase{"y", "y\n", 1, true}, PurgeCase{"upper_y", "Y\n", 1, true},
                      PurgeCase{"n", "n\n", 1, false},
                      // A last line without a line end still counts.
                      PurgeCase{"upper_n_without_line_end", "N", 1, false},
                      PurgeCase{"yes_then_n", "yes\nn\n", 2, false},
                      PurgeCase{"blank_maybe_spaced_y_then_y", "\n maybe\n y\nY\n", 4, true},
                      PurgeCase{"y_to_an_echoing_module", "y\n", 1, true, {"--echo"}}),
    [](const auto& info) { return std::string(info.param.name); });

// What a purge erases is kept first: byte for byte in the -o file and in the unit's folder (the
// same rule as the window's and the station's copies), and --record makes the purge a run of the
// unit, its copy and digest included.
TEST_F(LogUtilPurge, KeepsTheLogInTheOutputFileAndTheUnitFolderThenRecordsThePurge) {
    const std::string log = mixed_log(40);
    auto sim = plug_with_log(log, {"--regcode", "REGCODEOFTHEUNIT123456789"});
    const std::string out_file = dir.file("kept.bin");
    auto r = run({"-x", "-o", out_file, "--record", "-p", sim->port()}, "y\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(out_file), log);
    const std::string copy = only_purge_copy();
    EXPECT_EQ(read_file(copy), log);
    // The order of the lines is part of the check: both copies are reported before the purge is.
    EXPECT_EQ(r.out, std::string(QUESTION) + "Using serial port " + sim->port() +
                         " 115200\nWriting log to " + out_file + "\nLog copy kept in " + copy +
                         "\nThe log has been purged\n");
    // The result of this run is not looked at; its output file shows whether the module's log is
    // gone.
    run({"-p", sim->port(), "-o", dir.file("after.bin")});
    EXPECT_EQ(read_file(dir.file("after.bin")), "");

    const auto runs = recorded_runs();
    ASSERT_EQ(runs.size(), 1u);
    const auto& run = runs[0];
    EXPECT_EQ(run.tool, "log_util");
    EXPECT_EQ(run.job, "");
    EXPECT_EQ(run.module_id, SIM_ID);
    EXPECT_EQ(run.registration_code, "REGCODEOFTHEUNIT123456789");
    EXPECT_EQ(run.result, "pass");
    EXPECT_EQ(run.failed_step, "");
    EXPECT_TRUE(run.images.empty());
    ASSERT_EQ(run.purges.size(), 1u);
    EXPECT_EQ(run.purges[0].copy_path.toStdString(), copy);
    // The digest is computed from the bytes given to the module, not from the copy, so a damaged
    // copy cannot vouch for itself. fromStdString() keeps the zero bytes inside the log.
    EXPECT_EQ(run.purges[0].copy_sha256,
              QCryptographicHash::hash(QByteArray::fromStdString(log), QCryptographicHash::Sha256)
                  .toHex());
}

// No copy, no purge: the module keeps its log and the failure is a failed run.
TEST_F(LogUtilPurge, ALogThatCannotBeKeptIsNotPurged) {
    const std::string log = mixed_log(8);
    auto sim = plug_with_log(log);
    // The unit folder cannot be made: its parent is a file.
    fs::create_directories(dir.file("data/Zentrik/Tandrel"));
    // With a file in this place, creating a folder for the unit below it must fail, whichever user
    // runs the test.
    write_bytes("data/Zentrik/Tandrel/units", "not a folder");
    auto r = run({"-x", "--record", "-p", sim->port()}, "y\n");
    EXPECT_EQ(r.exit_code, 1);
    // Just the fixed start is compared; the reason in the brackets is left open.
    EXPECT_NE(r.err.find("The log was not purged: a copy of it could not be kept ("),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("The log has been purged"), std::string::npos) << r.out;
    run({"-p", sim->port(), "-o", dir.file("after.bin")});
    EXPECT_EQ(read_file(dir.file("after.bin")), log);
    const auto runs = recorded_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].result, "fail");
    EXPECT_EQ(runs[0].failed_step, "purge");
    // The module's ID is in the run although nothing was purged, so the unit was identified before
    // the copy was tried.
    EXPECT_EQ(runs[0].module_id, SIM_ID);
    EXPECT_TRUE(runs[0].purges.empty());
}

// The module answers that the purge failed. The exit status stays 0, so the failure shows in the
// last output line and in the history.
TEST_F(LogUtilPurge, AFailedPurgeIsReportedAndStillEndsWithStatusZero) {
    auto sim = plug_with_log(mixed_log(3), {"--purge-fail", "--baud", "9600"});
    auto r = run({"-x", "-p", sim->port(), "-b", "9600", "--record"}, "y\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(QUESTION) + "Using serial port " + sim->port() +
                         " 9600\nLog copy kept in " + only_purge_copy() + "\nFailed to purge\n");
    const auto runs = recorded_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].result, "fail");
    EXPECT_EQ(runs[0].failed_step, "purge");
    EXPECT_EQ(runs[0].purges.size(), 1u);  // the copy was kept all the same
}

// A module lost while it is asked to purge: the log may or may not be gone, so the run is a
// failure in the history, with the copy that was kept first.
TEST_F(LogUtilPurge, AModuleLostDuringThePurgeCommandIsAFailedRunWithItsCopy) {
    const std::string log = mixed_log(12);
    static const char* const DIGITS = "0123456789abcdef";
    // Built before the peer, whose script reads it by reference while the tool runs, so it must
    // outlive the script.
    std::string hex;
    for (unsigned char b : log) {
        hex += DIGITS[b >> 4];
        hex += DIGITS[b & 0xF];
    }
    PtyPeer peer;
    peer.start([&](PtyPeer& p) {
        p.read_until('U');
        p.send("Zentrik Bootloader 1.0.3\r\nAutobaud locked\r\n");
        // Answers by command byte, in whatever order the tool asks. The short read time lets the
        // loop come back and notice that the test is finishing.
        while (!p.finishing()) {
            const auto byte = p.read_byte(100ms);
            // Has to be SIM_ID, because only_purge_copy() expects the copy in a folder of that
            // name.
            if (byte == 'i') p.send(std::string(SIM_ID) + "\r\n");
            if (byte == 'g') p.send("ZK7Q2M9D4X8B1N6V3C5T0W2H8\r\n");
            if (byte == 'x') p.send(hex + "\r\n");
            if (byte == '!') {
                // The port disappears after the command has arrived and before any reply, which
                // leaves the result of the purge unknown.
                p.unplug();
                return;
            }
        }
    });
    auto r = run({"-x", "--record", "-p", peer.path()}, "y\n");
    EXPECT_EQ(peer.finish(), "");
    EXPECT_EQ(r.exit_code, 1);
    const std::string copy = only_purge_copy();
    EXPECT_EQ(read_file(copy), log);
    // Neither "The log has been purged" nor "Failed to purge" may appear, since the module
    // confirmed neither. The status is 1 here, unlike a failure that the module itself reports.
    EXPECT_EQ(r.out, std::string(QUESTION) + "Using serial port " + peer.path() +
                         " 115200\nLog copy kept in " + copy + "\n");
    EXPECT_EQ(r.err, "The purge did not finish: unplugged\n");
    const auto runs = recorded_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].result, "fail");
    EXPECT_EQ(runs[0].failed_step, "purge");
    EXPECT_EQ(runs[0].module_id, SIM_ID);
    ASSERT_EQ(runs[0].purges.size(), 1u);
    EXPECT_EQ(runs[0].purges[0].copy_path.toStdString(), copy);
}

using LogUtilPurgeUnanswered = LogUtilPurgeAnswers;

// For "maybe\n" the first question gets a useless answer and the second meets the end of input,
// hence two questions. The missing "Using serial port" line shows that the purge was not begun.
TEST_P(LogUtilPurgeUnanswered, TheEndOfInputBeforeAnAnswerIsAnError) {
    const PurgeCase& c = GetParam();
    auto sim = plug_with_log(mixed_log(3));
    auto r = run({"-x", "-p", sim->port()}, c.answers);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, repeated(QUESTION, c.questions));
    EXPECT_EQ(r.err, "No answer to the purge question: the input has ended\n");
}

INSTANTIATE_TEST_SUITE_P(Inputs, LogUtilPurgeUnanswered,
                         ::testing::Values(PurgeCase{"nothing", "", 1, false},
                                           PurgeCase{"no_y_or_n", "maybe\n", 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogUtilPurge, WithoutAPortWaitsForAPluggedModule) {
    // Standard input stays open; otherwise the question would meet the end of input and the run
    // would end with an error.
    auto p = start({"-x"}, true);
    // The module is plugged in after the prompt because the hot-plug wait looks for a newly added
    // port.
    ASSERT_TRUE(p->wait_for_stdout("Please connect/reconnect the USB cable ", OUTPUT_WAIT));
    auto sim = plug_with_log(mixed_log(3));
    ASSERT_TRUE(p->wait_for_stdout(QUESTION, OUTPUT_WAIT)) << p->out();
    p->write_stdin("n\n");
    auto r = p->wait(OUTPUT_WAIT);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The line feed before the question closes the line of dots, and nothing follows the answer n.
    EXPECT_TRUE(r.out.ends_with("\n" + std::string(QUESTION))) << r.out;
}

using LogUtilInterrupt = LogUtilTest;

// Ctrl-C ends the run quietly with status 0 wherever it waits on the module.
void expect_quiet_end(Process& p) {
    // The caller must first have seen output which shows that the tool has reached the wait in
    // question; a signal sent earlier would test some other moment.
    p.send_signal(SIGINT);
    auto r = p.wait(OUTPUT_WAIT);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
}

TEST_F(LogUtilInterrupt, CtrlCWhileAskingForAResetEndsWithStatusZero) {
    // A module that never answers keeps the tool asking for the reset, so the signal cannot race
    // with a dump.
    auto sim = plug({"--silent"});
    auto p = start({"-p", sim->port()});
    ASSERT_TRUE(p->wait_for_stdout("Please reset the device.", OUTPUT_WAIT));
    expect_quiet_end(*p);
}

TEST_F(LogUtilInterrupt, CtrlCAtThePurgeQuestionEndsWithStatusZeroAndPurgesNothing) {
    const std::string log = mixed_log(4);
    auto sim = plug_with_log(log);
    // With standard input left open the question really waits, so it is the signal that ends the
    // run and not the end of input.
    auto p = start({"-x", "-p", sim->port()}, true);
    ASSERT_TRUE(p->wait_for_stdout(QUESTION, OUTPUT_WAIT));
    expect_quiet_end(*p);
    // Reads the module again, into the default log.bin, to show that its log is still complete.
    run({"-p", sim->port()});
    EXPECT_TRUE(read_file(dir.file("work/log.bin")) == log);
}

// A closed terminal or a lost SSH session (SIGHUP) ends a log dump as SIGTERM does: the port is
// released, the cut is said, and the process dies of the signal, so no script reads a success.
TEST_F(LogUtilInterrupt, SigtermAndSighupDuringTheDumpSayItWasCutShort) {
    for (int sig : {SIGTERM, SIGHUP}) {
        // 3000 records are at least 53000 bytes, or 106000 hex digits. At 9600 bit/s that takes
        // well over a minute, so the signal lands long before the dump could end.
        auto sim = plug_with_log(mixed_log(3000), {"--baud", "9600"});
        auto p = start({"-p", sim->port(), "-o", dir.file("cut.bin")});
        ASSERT_TRUE(p->wait_for_stdout("Start reading the log\n", OUTPUT_WAIT)) << p->out();
        p->send_signal(sig);
        auto r = p->wait(OUTPUT_WAIT);
        EXPECT_FALSE(r.timed_out) << sig;
        // The message is written first and the process then dies of the signal. Ctrl-C in a dump
        // is different: there the process exits by itself with a status.
        EXPECT_FALSE(r.exited) << sig;
        EXPECT_EQ(r.term_signal, sig);
        EXPECT_EQ(r.err, "\nInterrupted\n") << sig;
        EXPECT_EQ(r.out.find("Decoding"), std::string::npos) << r.out;
    }
}

}  // namespace
}  // namespace tandrel::test
