// log_util without a module: help, usage errors, the checks made before any port is touched,
// decoding files with -i, ports that cannot be opened, and how it ends on Ctrl-C, SIGTERM and a
// broken pipe while it waits for a device.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/log_util/log_util_fixture.h"

namespace tandrel::test {
namespace {

// The second line of a port that is not there: why, and what to do.
constexpr const char* NO_SUCH_PORT =
    "No such port: nothing is plugged in under this name. Plug the device in, or choose the port "
    "it shows under now.\n";

// Matched character for character, so a changed option, default or help text must be changed here
// as well. The line breaks hold for a width of 80, which options() sets through COLUMNS.
const char* const HELP_80_COLUMNS =
    R"(usage: log_util [-h] [--version] [-i FILE] [-o FILE] [-p PORT] [-w] [-x]
                [-b BAUDRATE] [-d] [--record]

Zentrik device log decoder

options:
  -h, --help            show this help message and exit
  --version             show program's version number and exit
  -i FILE, --ifile FILE
                        decode local log FILE (default: None)
  -o FILE, --ofile FILE
                        write log to FILE (default: log.bin)
  -p PORT, --port PORT  serial PORT the Zentrik device is connected to, e.g.
                        /dev/ttyUSB0 (default: None)
  -w, --wait            wait for PORT to be available (default: False)
  -x, --purge           purge the log (default: False)
  -b BAUDRATE, --baudrate BAUDRATE
                        set the serial port BAUDRATE (default: 115200)
  -d, --default-port    use default serial port (default: False)
  --record              write a purge into the unit history (default: False)
)";

// The same two lines that open the help. They end with a line feed, so a test can append the
// "log_util: error: " line directly.
const char* const USAGE_80_COLUMNS =
    "usage: log_util [-h] [--version] [-i FILE] [-o FILE] [-p PORT] [-w] [-x]\n"
    "                [-b BAUDRATE] [-d] [--record]\n";

using LogUtilHelp = LogUtilTest;

// Help wins over the rest of the command line: with -x and a port that does not exist, no question
// is asked and nothing is opened. "-wh" shows that short flags may be joined.
TEST_F(LogUtilHelp, PrintsTheHelpWithDefaultsAndExitsZeroWhateverElseIsGiven) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-h"}, {"--help"}, {"-x", "--help", "-p", "/dev/none"}, {"-wh"}}) {
        auto r = run(args);
        EXPECT_EQ(r.exit_code, 0) << args.front();
        EXPECT_EQ(r.out, HELP_80_COLUMNS) << args.front();
        EXPECT_EQ(r.err, "");
    }
}

// `error` is the text that follows "log_util: error: ", without the line end.
struct UsageCase {
    std::vector<std::string> args;
    std::string error;
};

// A command line that cannot be parsed ends with 2, while a well-formed one with a refused value
// ends with 1. In {"-p", "-x"} the second word counts as an option, so -p is left without its
// argument.
TEST_F(LogUtilHelp, RejectsACommandLineThatDoesNotFitWithStatusTwo) {
    const std::vector<UsageCase> cases = {
        {{"-i"}, "argument -i/--ifile: expected one argument"},
        {{"-p", "-x"}, "argument -p/--port: expected one argument"},
        {{"-x", "extra"}, "unrecognized arguments: extra"},
        {{"--bogus"}, "unrecognized arguments: --bogus"},
        {{"--purge=1"}, "argument -x/--purge: ignored explicit argument '1'"},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(r.exit_code, 2) << c.args.front();
        EXPECT_EQ(r.out, "") << c.args.front();
        EXPECT_EQ(r.err, std::string(USAGE_80_COLUMNS) + "log_util: error: " + c.error + "\n");
    }
}

using LogUtilChecks = LogUtilTest;

// The last value has eleven digits and is far above 4294967295, so it stands for overflow.
// "9600.0" shows that a fraction is refused even when it is zero.
TEST_F(LogUtilChecks, RefusesABaudRateThatIsNotAWholeNumberAboveZeroBeforeWaiting) {
    // Without a port the tool would wait for one; a bad rate must end it first.
    for (const std::string value : {"0", "-9600", "abc", "9600.0", "", " ", "99999999999"}) {
        auto r = run({"-b", value});
        EXPECT_EQ(r.exit_code, 1) << value;
        // The hot-plug prompt goes to stdout, so empty output proves that the wait never began.
        EXPECT_EQ(r.out, "") << value;
        // The value is repeated exactly as given, so for "" the message ends right after the colon
        // and its space.
        EXPECT_EQ(r.err, "Invalid baudrate: " + value + "\n");
    }
}

// No port is named here either, and the empty stdout again shows that the check comes before the
// hot-plug prompt.
TEST_F(LogUtilChecks, RefusesAnEmptyOutputFileNameWhenTheLogWouldBeStored) {
    auto r = run({"-o", ""});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "No file to write the log to: -o needs a file name\n");
}

// The rate " +9600 " is accepted: blanks around the number and a plus sign are allowed, and the
// tool prints the parsed 9600.
TEST_F(LogUtilChecks, APortThatCannotBeOpenedEndsWithStatusOne) {
    const std::string port = dir.file("ttyUSB9");
    auto r = run({"-p", port, "-b", " +9600 "});
    EXPECT_EQ(r.exit_code, 1);
    // A port that cannot be opened is reported on stdout and stderr stays empty, unlike a file
    // that cannot be read with -i.
    EXPECT_EQ(r.out, "Using serial port " + port + " 9600\nFailed to open " + port + "\n" + NO_SUCH_PORT);
    EXPECT_EQ(r.err, "");
    // The child runs in work_dir, so the default log.bin would appear there. It must not be
    // created before the port is open.
    EXPECT_FALSE(std::filesystem::exists(dir.file("work/log.bin")));
}

// -x takes precedence over -i: the file is not decoded. The missing port is printed as the text
// "None", and neither the purge question nor a "Using serial port" line comes before the failure.
TEST_F(LogUtilChecks, PurgeWithAFileToDecodeButNoPortTriesThePortNamedNone) {
    const std::string log = write_bytes("log.bin", mixed_log(5));
    auto r = run({"-x", "-i", log});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Failed to open None\n" + std::string(NO_SUCH_PORT));
}

using LogUtilDecodeFile = LogUtilTest;

// `name` labels a failure and, with ".bin" added, is also the file's name; `log` holds the raw
// bytes.
struct FileCase {
    std::string name;
    std::string log;
};

// The expected text is made by decoding the same bytes inside the test process, so this checks how
// the tool reads and prints a file, not the decoder's wording.
TEST_F(LogUtilDecodeFile, PrintsTheDecodersTextForTheFileWithoutTouchingAPort) {
    // The cut header has 4 of its 8 bytes. The cut payload announces 200 bytes, but 13 bytes in
    // all leave 8 of header and 5 of payload. For the last case, nine records of mixed_log() take
    // at least 160 bytes, so 120000 records take more than 2 MiB and cross a piece boundary at
    // least twice.
    const std::vector<FileCase> cases = {
        {"empty", ""},
        {"reset reason", log_record(0, 12, std::string("\x03\0\0\0", 4))},
        {"mixed", mixed_log(200)},
        {"end marker then more", mixed_log(3) + log_record(0xFFFFFFFF, 11, "abcd") + mixed_log(3)},
        {"cut header", mixed_log(4) + "\x01\x02\x03\x04"},
        {"cut payload", mixed_log(4) + log_record(5, 200, "abcdefgh").substr(0, 13)},
        // Records cross the 1 MiB pieces the file is read in.
        {"several pieces", mixed_log(120000, 7)},
    };
    for (const auto& c : cases) {
        const std::string file = write_bytes(c.name + ".bin", c.log);
        // A port that does not exist shows that none is opened.
        auto r = run({"-i", file, "-p", dir.file("no-such-port"), "-w"});
        EXPECT_EQ(r.exit_code, 0) << c.name << r.err;
        EXPECT_EQ(r.err, "") << c.name;
        // EXPECT_EQ would print both texts on a mismatch, which for the largest case means
        // megabytes.
        EXPECT_TRUE(r.out == "Decoding " + file + "\n" + decoded_text(c.log)) << c.name;
    }
    // Spells out the text for an empty file, which the loop above takes from the decoder.
    EXPECT_EQ(run({"-i", write_bytes("none.bin", "")}).out,
              "Decoding " + dir.file("none.bin") + "\nNo log found\n");
}

// The "Decoding" line is printed before the file is found to be unreadable, so it appears in these
// cases too; the reason goes to stderr.
TEST_F(LogUtilDecodeFile, AFileThatCannotBeReadEndsWithStatusOne) {
    const std::string fifo = dir.file("log.fifo");
    // Must succeed: without the FIFO its case would meet a missing file and a different reason.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {dir.file("missing.bin"), "No such file or directory"},
        {dir.path(), "Is a directory"},
        // A FIFO would block the open and a device never ends: neither is a log file.
        {fifo, "not a regular file"},
        {"/dev/zero", "not a regular file"},
    };
    for (const auto& [file, reason] : cases) {
        auto r = run({"-i", file});
        // Opening a FIFO that has no writer blocks, so a tool that skipped the file type check
        // would show up here as a timeout.
        EXPECT_FALSE(r.timed_out) << file;
        EXPECT_EQ(r.exit_code, 1) << file;
        EXPECT_EQ(r.out, "Decoding " + file + "\n");
        EXPECT_EQ(r.err, "Failed to read " + file + ": " + reason + "\n");
    }
}

TEST_F(LogUtilDecodeFile, AReaderThatGoesAwayEndsTheRunWithStatusZero) {
    const std::string file = write_bytes("big.bin", mixed_log(100000, 3));
    auto p = start({"-i", file});
    // The "Decoding" line does not contain this text, so a match means that decoded records have
    // begun to arrive.
    ASSERT_TRUE(p->wait_for_stdout("====", OUTPUT_WAIT));
    p->close_stdout();  // like `log_util -i big.bin | head`
    auto r = p->wait(OUTPUT_WAIT);
    EXPECT_FALSE(r.timed_out);
    // By default SIGPIPE kills a process that writes to a closed pipe. A normal exit shows that
    // the tool deals with the closed pipe itself.
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
}

using LogUtilSignals = LogUtilTest;

TEST_F(LogUtilSignals, CtrlCOrABrokenPipeDuringTheHotPlugWaitEndsWithStatusZero) {
    for (const bool broken_pipe : {false, true}) {
        auto p = start({});
        // The final dot shows that the tool is already in its waiting loop when it is interrupted.
        ASSERT_TRUE(p->wait_for_stdout("Please connect/reconnect the USB cable .", OUTPUT_WAIT));
        if (broken_pipe) {
            p->close_stdout();  // the next dot has nowhere to go
        } else {
            p->send_signal(SIGINT);
        }
        auto r = p->wait(OUTPUT_WAIT);
        EXPECT_FALSE(r.timed_out) << broken_pipe;
        EXPECT_TRUE(r.exited) << broken_pipe;
        EXPECT_EQ(r.exit_code, 0) << broken_pipe;
        EXPECT_EQ(r.err, "") << broken_pipe;
    }
}

TEST_F(LogUtilSignals, CtrlCWhileWaitingForANamedPortEndsWithStatusZero) {
    const std::string port = dir.file("ttyUSB7");
    auto p = start({"-p", port, "-w"});
    ASSERT_TRUE(p->wait_for_stdout("Waiting for serial port " + port + "\n", OUTPUT_WAIT));
    p->send_signal(SIGINT);
    auto r = p->wait(OUTPUT_WAIT);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    // An exact match: the wait for a named port prints no dots, and the interrupt adds no text.
    EXPECT_EQ(r.out,
              "Using serial port " + port + " 115200\nWaiting for serial port " + port + "\n");
}

// Unlike Ctrl-C in the same wait, SIGTERM must end the process by the signal itself, so a calling
// script sees a failure.
TEST_F(LogUtilSignals, SigtermIsNotReportedAsSuccess) {
    auto p = start({});
    ASSERT_TRUE(p->wait_for_stdout("Please connect/reconnect the USB cable ", OUTPUT_WAIT));
    p->send_signal(SIGTERM);
    auto r = p->wait(OUTPUT_WAIT);
    EXPECT_FALSE(r.timed_out);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.term_signal, SIGTERM);
}

}  // namespace
}  // namespace tandrel::test
