// The updater's command line as scripts see it: help, usage errors, the checks made before the
// port is opened, the port table without devices, the debug terminal's start-up, and how it ends
// on Ctrl-C, SIGTERM and a broken pipe. No simulated module is needed here.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/updater/updater_fixture.h"

using namespace std::chrono_literals;

namespace tandrel::test {
namespace {

// The second line of a port that is not there: why, and what to do.
constexpr const char* NO_SUCH_PORT =
    "No such port: nothing is plugged in under this name. Plug the device in, or choose the port "
    "it shows under now.\n";

// Compared with the output as a whole, blanks and line breaks included. A new or reworded option
// has to be changed here, and its usage part in USAGE_80_COLUMNS as well.
const char* const HELP_80_COLUMNS =
    R"(usage: updater [-h] [-V] [-f FILE] [-u FILE] [-n FILE] [-m FILE]
               [-r raw_command FILE] [-t FILE] [-p PORT] [-w] [-s] [-i] [-c]
               [-v] [-b BAUDRATE] [-d] [-l] [-x] [-k] [--json] [--record]

Zentrik device updater 1.4

options:
  -h, --help            show this help message and exit
  -V                    show program's version number and exit
  -f FILE, --system_image FILE
                        system image FILE to update with (default: None)
  -u FILE, --user_app FILE
                        user application or user application merged with
                        network information FILE to update with (default:
                        None)
  -n FILE, --network_info FILE
                        network info binary FILE to update with (default:
                        None)
  -m FILE, --merged_file FILE
                        merged FILE to update with (default: None)
  -r raw_command FILE, --raw raw_command FILE
                        use raw command and FILE pair to update, can have
                        multiple (default: None)
  -t FILE, --test_image FILE
                        test image FILE to update with (default: None)
  -p PORT, --port PORT  serial PORT the Zentrik device is connected to, e.g.
                        /dev/ttyUSB0 (default: None)
  -w, --wait            wait for PORT to be available (default: False)
  -s, --start           start the application after update (default: False)
  -i, --id              get ID (default: False)
  -c, --regcode         get registration code (default: False)
  -v, --version         get bootloader version (only support 0.9.0 or later)
                        (default: False)
  -b BAUDRATE, --baudrate BAUDRATE
                        set the serial port BAUDRATE between 9600 and 921600
                        (default: 115200)
  -d, --default-port    use default serial port (default: False)
  -l, --listen-port     listen to serial port (default: False)
  -x, --debug           interactive debug mode (default: False)
  -k, --list-ports      List all connected serial ports (default: False)
  --json                progress as JSON lines (step, progress, result) on
                        standard output; messages go to standard error
                        (default: False)
  --record              write the run into the unit history (default: False)
)";

// The usage lines that open the help. A usage error prints them on standard error ahead of its own
// message.
const char* const USAGE_80_COLUMNS =
    R"(usage: updater [-h] [-V] [-f FILE] [-u FILE] [-n FILE] [-m FILE]
               [-r raw_command FILE] [-t FILE] [-p PORT] [-w] [-s] [-i] [-c]
               [-v] [-b BAUDRATE] [-d] [-l] [-x] [-k] [--json] [--record]
)";

using UpdaterHelp = UpdaterTest;

// Help wins over other options wherever it stands: after -k, which would otherwise print the port
// table, before a port, or as the last letter of run-together switches as in "-wh".
TEST_F(UpdaterHelp, PrintsTheWholeHelpAndExitsZeroWhateverElseIsGiven) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-h"}, {"--help"}, {"-k", "--help", "-p", "/dev/none"}, {"-wh"}}) {
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 0) << args.front();
        EXPECT_EQ(r.out, HELP_80_COLUMNS) << args.front();
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(UpdaterHelp, WrapsToTheTerminalWidth) {
    // An option and its value move to the next line together. The first usage line is 54
    // characters long, and " [-m FILE]" would bring it to 64, past the 60 allowed.
    auto r = run({"-h"}, {"COLUMNS=60"});
    EXPECT_NE(r.out.find("usage: updater [-h] [-V] [-f FILE] [-u FILE] [-n FILE]\n"
                         "               [-m FILE] [-r raw_command FILE] [-t FILE]\n"
                         "               [-p PORT] [-w] [-s] [-i] [-c] [-v]\n"
                         "               [-b BAUDRATE] [-d] [-l] [-x] [-k] [--json]\n"
                         "               [--record]\n\n"),
              std::string::npos)
        << r.out;
    // The option texts wrap to the same width, with each further line indented to column 24, where
    // the text of the first line begins.
    EXPECT_NE(r.out.find("  -p PORT, --port PORT  serial PORT the Zentrik device is\n"
                         "                        connected to, e.g. /dev/ttyUSB0\n"
                         "                        (default: None)\n"),
              std::string::npos)
        << r.out;
}

// `error` is only the part after "updater: error: "; the test adds the usage lines and that
// prefix.
struct UsageCase {
    std::vector<std::string> args;
    std::string error;
};

// A word that looks like an option is not taken as a value, so "-p -i" leaves -p without one. -r
// takes exactly two words: one is too few, and a third is left over as unrecognized. A shortened
// long option must fit one name only, so "--s" fails between --system_image and --start. Letters
// glued to a switch are read as further switches, and "z" is none, so it is reported as an
// argument -w does not take.
TEST_F(UpdaterHelp, RejectsACommandLineThatDoesNotFitWithStatusTwo) {
    const std::vector<UsageCase> cases = {
        {{"-f"}, "argument -f/--system_image: expected one argument"},
        {{"-p", "-i"}, "argument -p/--port: expected one argument"},
        {{"-r", "a"}, "argument -r/--raw: expected 2 arguments"},
        {{"-r", "a", "-k"}, "argument -r/--raw: expected 2 arguments"},
        {{"-r", "a", "b", "c"}, "unrecognized arguments: c"},
        {{"-k", "--bogus", "x"}, "unrecognized arguments: --bogus x"},
        {{"--s", "x"}, "ambiguous option: --s could match --system_image, --start"},
        {{"--list"}, "ambiguous option: --list could match --listen-port, --list-ports"},
        {{"--wait=1"}, "argument -w/--wait: ignored explicit argument '1'"},
        {{"-wz"}, "argument -w/--wait: ignored explicit argument 'z'"},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        // Status 2 marks a command line that cannot be parsed. The later checks of baud rate,
        // helper and port end with 1, so a script can tell the two apart.
        EXPECT_EQ(r.exit_code, 2) << c.args.front();
        EXPECT_EQ(r.out, "") << c.args.front();
        EXPECT_EQ(r.err, std::string(USAGE_80_COLUMNS) + "updater: error: " + c.error + "\n");
    }
}

// "--list-p" is just long enough to differ from --listen-port. "-5" is accepted as the value of -b
// because it reads as a negative number and not as an option; its range is not reported here,
// since -k ends the run first.
TEST_F(UpdaterHelp, AcceptsTheUsualSpellingsOfOptions) {
    // Unique long prefixes, "=" values, glued short values and run-together switches all reach
    // the port table step, which ends the run before anything is opened.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"--list-p"},
                                               {"--port=/dev/none", "-k"},
                                               {"-p/dev/none", "-wk"},
                                               {"-r", "a4000", "f", "--raw", "s", "g", "-k"},
                                               {"-b", "-5", "-k"}}) {
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 0) << args.front() << r.err;
        EXPECT_EQ(r.out, "Port Description\n");
    }
}

using UpdaterChecks = UpdaterTest;

// -k ends the run by itself: the port is not opened, -w does not wait for it, and -i asks no
// device for its ID.
TEST_F(UpdaterChecks, PortTableWithoutPortsIsTheHeadingAloneEvenWithPortOptions) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-k"}, {"-k", "-p", "/dev/none", "-w"}, {"-i", "-k", "-d"}}) {
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "Port Description\n");
        EXPECT_EQ(r.err, "");
    }
}

// `error` is the whole of standard error, line end included.
struct BaudCase {
    std::string value;
    std::string error;
};

// 9599 and 921601 lie one step outside the limits. The 23-digit number does not fit a 64-bit
// integer, yet it must be reported as too large and not as invalid. "115200.0" is refused because
// only whole numbers count, and a lone blank is invalid although an empty value is not. The blank
// is echoed as given, which explains the two spaces in its message.
TEST_F(UpdaterChecks, RefusesABaudRateOutsideTheLimitsBeforeOpeningThePort) {
    const std::vector<BaudCase> cases = {
        {"9599", "Failed to set baudrate, minimum is 9600\n"},
        {"-5", "Failed to set baudrate, minimum is 9600\n"},
        {"921601", "Failed to set baudrate, maximum is 921600\n"},
        {"99999999999999999999999", "Failed to set baudrate, maximum is 921600\n"},
        {"abc", "Invalid baudrate: abc\n"},
        {"115200.0", "Invalid baudrate: 115200.0\n"},
        {" ", "Invalid baudrate:  \n"},
    };
    for (const auto& c : cases) {
        auto r = run({"-p", "/dev/none", "-b", c.value});
        EXPECT_EQ(r.exit_code, 1) << c.value;
        EXPECT_EQ(r.out, "") << c.value;  // nothing was opened
        EXPECT_EQ(r.err, c.error);
    }
}

// Both limits are themselves allowed. As with Python's int(), blanks around the number, a plus
// sign and single underscores between digits are accepted, so " +57_600 " gives 57600.
TEST_F(UpdaterChecks, TakesBaudRatesWithinTheLimitsAndAnEmptyOneAsTheDefault) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"9600", "9600"}, {"921600", "921600"}, {"", "115200"}, {" +57_600 ", "57600"}};
    for (const auto& [value, shown] : cases) {
        // The port does not exist, so the run ends right after announcing the port and the rate.
        // That line is where the parsed value can be seen.
        auto r = run({"-p", dir.file("no-such-port"), "-b", value});
        EXPECT_EQ(r.out, "Using serial port " + dir.file("no-such-port") + " " + shown + "\n");
        // NO_SUCH_PORT already ends its line, so the extra line end stands for a blank line after
        // the message.
        EXPECT_EQ(r.err, "Failed to open " + dir.file("no-such-port") + "\n" + NO_SUCH_PORT + "\n");
        EXPECT_EQ(r.exit_code, 1);
    }
}

TEST_F(UpdaterChecks, ReportsAPortThatCannotBeOpened) {
    std::string port = dir.file("ttyUSB9");
    // whatever.bin is not created either, yet the only error is about the port. The port is
    // therefore tried before a missing image is reported.
    auto r = run({"-p", port, "-i", "-f", "whatever.bin"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Using serial port " + port + " 115200\n");
    EXPECT_EQ(r.err, "Failed to open " + port + "\n" + NO_SUCH_PORT + "\n");
}

// The updater carries no history; --record hands the run to updater-record beside it. Without
// that helper the run is refused before a port is touched, never done unrecorded.
TEST_F(UpdaterChecks, RecordWithoutItsHelperIsRefusedBeforeAnyPort) {
    const std::string alone = dir.file("bin-alone/updater");
    std::filesystem::create_directories(dir.file("bin-alone"));
    // The copy is the only file in its new folder, so there is no updater-record beside it.
    std::filesystem::copy_file(updater_path(), alone);
    auto r = tandrel::run_process(alone, {"--record", "-p", dir.file("ttyUSB9"), "-i"}, options());
    EXPECT_EQ(r.exit_code, 1);
    // The "Using serial port" line is missing, which shows that the run stopped before it came to
    // the port.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "--record needs updater-record, which is not installed beside updater\n");
}

using UpdaterTerminal = UpdaterTest;

// The program is taken from TANDREL_TERMINAL, and a bare name is looked up on the PATH. The
// heading is printed before the program is started, so it appears even when the start fails. A
// failed start also ends the run: no "Using serial port" line follows.
TEST_F(UpdaterTerminal, ExplainsAMissingTerminalProgram) {
    auto r = run({"-x", "-p", "/dev/none"}, {"TANDREL_TERMINAL=tandrel-no-such-terminal"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Entering interactive debug mode\n");
    EXPECT_EQ(r.err,
              "Interactive debug mode needs the tandrel-no-such-terminal program: it was not "
              "found on the PATH\n");
}

TEST_F(UpdaterTerminal, RunsTheTerminalWithPortAndBaudAsSeparateArgumentsThenGoesOn) {
    // A port name with a blank and a quote would break any shell command line.
    std::string port = dir.file("odd port's name");
    std::string record = dir.file("argv.txt");
    // The stub writes its own name and then each argument on a line of its own, in brackets. An
    // empty argument shows as "[]", and a port name with blanks stays on one line instead of
    // falling into several.
    std::string stub = write_bytes("terminal.sh",
                                   "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '[%s]\\n' \"$a\"; "
                                   "done > \"$RECORD\"\n");
    // The updater starts the file as a program, so it needs the execute permission, which writing
    // it does not give.
    std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
    auto r =
        run({"-p", port, "-b", "9600", "-x"}, {"TANDREL_TERMINAL=" + stub, "RECORD=" + record});
    // The stub writes only to its record file, so this is the updater's own output. The port is
    // announced after the debug heading, as it is opened only once the terminal has ended.
    EXPECT_EQ(r.out, "Entering interactive debug mode\nUsing serial port " + port + " 9600\n");
    EXPECT_EQ(r.err, "Failed to open " + port + "\n" + NO_SUCH_PORT + "\n");  // the run went on after the terminal
    EXPECT_EQ(r.exit_code, 1);
    // The port comes last and as a single argument, and the rate from -b is handed on after the
    // terminal's own -b.
    EXPECT_EQ(read_file(record),
              "[" + stub +
                  "]\n[-b]\n[9600]\n[-f]\n[n]\n[-y]\n[n]\n[-d]\n[8]\n"
                  "[-p]\n[1]\n[--imap]\n[]\n[--omap]\n[]\n[--emap]\n[]\n[-q]\n[" +
                  port + "]\n");
}

// One way to end an updater whose terminal is still running: `signal` is sent to the updater, and
// the stub decides how the terminal takes being asked to leave.
struct TerminalEnding {
    const char* name;
    const char* stub;  // shell script: writes its pid, then becomes the terminal
    int signal;
};

// Shows the row by name in failure messages instead of as raw bytes.
void PrintTo(const TerminalEnding& c, std::ostream* os) {
    *os << c.name;
}

// WithParamInterface adds only the parameter. TestWithParam would bring in ::testing::Test a
// second time beside the one in UpdaterTest.
class UpdaterTerminalEnding : public UpdaterTest,
                              public ::testing::WithParamInterface<TerminalEnding> {};

TEST_P(UpdaterTerminalEnding, AnInterruptEndsAndReapsTheTerminal) {
    const TerminalEnding& c = GetParam();
    std::string pid_file = dir.file("terminal.pid");
    std::string stub = write_bytes("terminal.sh", c.stub);
    std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
    auto p = start({"-x", "-p", "/dev/none"}, {"TANDREL_TERMINAL=" + stub, "PID_FILE=" + pid_file});
    ASSERT_TRUE(p->wait_for_stdout("Entering interactive debug mode\n", 10s));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The heading comes before the terminal is started, so it does not prove that the terminal
    // runs. The pid file does, as the stub itself writes it.
    while (!std::filesystem::exists(pid_file) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(pid_file));
    // The stub renames the finished file into place, so once it exists it holds the whole pid.
    pid_t terminal = std::stoi(read_file(pid_file));

    p->send_signal(c.signal);
    // Long enough for the updater to deal with a terminal that ignores SIGTERM, yet well short of
    // the 60 seconds after which the stub would end by itself.
    auto r = p->wait(20s);
    EXPECT_FALSE(r.timed_out);
    // Ctrl-C is an ordinary way to leave and gives status 0. After SIGTERM the updater must be
    // seen to have died of that signal, so its caller does not take the run for a success.
    if (c.signal == SIGINT) {
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exit_code, 0);
    } else {
        EXPECT_EQ(r.term_signal, c.signal);
    }
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Entering interactive debug mode\n");
    // The updater ended its terminal before it ended, so the terminal no longer runs.
    std::string state;
    // On Linux this file begins with the pid, the program name in parentheses and a one-letter
    // state, as in "123 (sleep) S". The name has no blank here, so the third word is the state. If
    // the process is gone, the file cannot be opened and the state stays empty.
    std::ifstream stat("/proc/" + std::to_string(terminal) + "/stat");
    if (stat) {
        std::string pid_text, name;
        stat >> pid_text >> name >> state;
    }
    // Z is a process that has ended but has not been collected yet, so it counts as ended. A
    // terminal still asleep would show S and fail the test.
    EXPECT_TRUE(state.empty() || state == "Z") << state;
}

// The pid goes into a temporary file that is then renamed, so a reader cannot meet a half-written
// one. exec keeps the shell's pid, which makes the recorded number that of the sleep itself.
constexpr const char* POLITE_TERMINAL =
    "#!/bin/sh\necho $$ > \"$PID_FILE.tmp\"\nmv \"$PID_FILE.tmp\" \"$PID_FILE\"\nexec sleep 60\n";
// Ignored signals stay ignored across exec: this terminal never leaves on SIGTERM.
constexpr const char* STUBBORN_TERMINAL =
    "#!/bin/sh\ntrap '' TERM\necho $$ > \"$PID_FILE.tmp\"\nmv \"$PID_FILE.tmp\" "
    "\"$PID_FILE\"\nexec sleep 60\n";

// Both signals are tried on the terminal that ignores SIGTERM, so in those rows the updater has to
// end it by some other means.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterTerminalEnding,
    ::testing::Values(TerminalEnding{"ctrl_c_polite", POLITE_TERMINAL, SIGINT},
                      TerminalEnding{"ctrl_c_ignores_sigterm", STUBBORN_TERMINAL, SIGINT},
                      TerminalEnding{"sigterm_ignores_sigterm", STUBBORN_TERMINAL, SIGTERM}),
    [](const auto& info) { return info.param.name; });

using UpdaterSignals = UpdaterTest;

// Started without arguments, the updater waits for a device to be plugged in, which gives the test
// a run that does not end by itself.
TEST_F(UpdaterSignals, CtrlCDuringTheHotPlugWaitEndsWithStatusZero) {
    auto p = start({});
    // Waiting for the prompt makes sure that the signal arrives during the wait and not while the
    // program is still starting.
    ASSERT_TRUE(p->wait_for_stdout("Please connect/reconnect the USB cable ", 10s)) << p->err();
    p->send_signal(SIGINT);
    auto r = p->wait(10s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
}

TEST_F(UpdaterSignals, ABrokenPipeOnStandardOutputEndsWithStatusZero) {
    auto p = start({});
    ASSERT_TRUE(p->wait_for_stdout("Please connect/reconnect the USB cable ", 10s));
    p->close_stdout();  // the next progress dot has nowhere to go
    auto r = p->wait(10s);
    EXPECT_FALSE(r.timed_out);
    // A process killed by SIGPIPE would count as ended by a signal. The updater has to notice the
    // lost reader and exit by itself, as it would at the head of a pipeline whose reader stops
    // early.
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
}

// Every write to /dev/full fails for lack of space. The updater's path is handed to the shell as
// $0, so it needs no quoting inside the command, and exec replaces the shell, so the status seen
// is the updater's own.
TEST_F(UpdaterSignals, LostOutputOtherThanABrokenPipeIsAFailure) {
    // A full disk behind a redirection: the table never reached its reader.
    auto r =
        run_process("/bin/sh", {"-c", "exec \"$0\" -k > /dev/full", updater_path()}, options());
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.exited);
    // Unlike a closed pipe, where the reader chose to stop, output lost this way must not look
    // like success.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Failed to write to standard output"), std::string::npos) << r.err;
}

TEST_F(UpdaterSignals, SigtermIsNotReportedAsSuccess) {
    auto p = start({});
    ASSERT_TRUE(p->wait_for_stdout("Please connect/reconnect the USB cable ", 10s));
    p->send_signal(SIGTERM);
    auto r = p->wait(10s);
    EXPECT_FALSE(r.timed_out);
    // The process has to die of the signal itself and not exit with a status of its own. A shell
    // would then show 128 + 15 = 143.
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.term_signal, SIGTERM);
}

}  // namespace
}  // namespace tandrel::test
