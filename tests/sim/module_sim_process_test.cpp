// module_sim as other tests meet it: a child process behind a pseudo-terminal, found by port
// enumeration, spoken to through the product's own SerialPort.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sim/sim_process.h"
#include "sim/xmodem_receiver.h"
#include "sim_test_util.h"
#include "tests/support/process_runner.h"
#include "tools/device/errors.h"
#include "tools/device/port_enumeration.h"
#include "tools/device/serial_port.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tandrel::sim;
using namespace tandrel::sim::testing;
using tandrel::device::PortInfo;
using tandrel::device::SerialPort;
using tandrel::test::TempDir;

namespace {

// Points the enumeration at the test's own folder and lists what it finds. The variable stays set
// in this process, so it is set anew on every call rather than once.
std::vector<PortInfo> listed(const fs::path& ports_dir) {
    ::setenv("TANDREL_VIRTUAL_PORTS", ports_dir.c_str(), 1);
    std::vector<PortInfo> found;
    for (auto& port : tandrel::device::system_port_lister()->list_ports()) {
        // The machine running the tests may have serial ports of its own; only pseudo-terminals
        // are kept.
        if (port.device.rfind("/dev/pts/", 0) == 0) found.push_back(port);
    }
    return found;
}

std::size_t registrations(const fs::path& ports_dir) {
    std::size_t n = 0;
    // Tests also keep images, logs and trigger files in this folder, so only .json files are
    // counted.
    for (const auto& e : fs::directory_iterator(ports_dir)) n += e.path().extension() == ".json";
    return n;
}

// Sends "U" until the greeting comes (a reset is asynchronous to us), as a capture would.
bool greeted_after_reset(SerialPort& port) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // No discarding of input here: a "U" written just before the reset may already have drawn
    // the greeting, and dropping it would leave only "Unknown" answers.
    for (; std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
        // Sent again on each pass, because an application ignores U and a module that is still
        // locked answers it with "Unknown".
        port.write("U");
        // Lines of an application or older answers may come before the greeting, so reading goes
        // on until a read brings nothing. The outer loop then sends another U.
        for (auto line = port.read_line(); !line.empty(); line = port.read_line()) {
            if (text(line).find("Bootloader") != std::string::npos) return true;
            if (text(line).find("Unknown") != std::string::npos) break;  // not reset yet
        }
    }
    return false;
}

// A plain XMODEM-CRC sender, independent of the product's.
void send_image(SerialPort& port, const std::string& command,
                const std::vector<std::uint8_t>& image) {
    // A C left in the input from earlier text would be taken for the receiver's request, and the
    // first block would go out too soon.
    port.reset_input_buffer();
    port.write(command);
    std::string seen;
    while (seen.find('C') == std::string::npos) {
        // Reading single bytes stops right at the C, so the next read meets the answer to block 1.
        auto got = port.read(1);
        // A failed ASSERT leaves just this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE
        // to stop as well.
        ASSERT_FALSE(got.empty()) << "no C after " << command << ", got " << seen;
        seen += text(got);
    }
    // The last chunk may be shorter than 128 bytes, and an empty image sends no block at all, just
    // the EOT.
    for (std::size_t i = 0; i * 128 < image.size(); ++i) {
        std::span<const std::uint8_t> chunk(image.data() + i * 128,
                                            std::min<std::size_t>(128, image.size() - i * 128));
        // The block number is one byte, so block 256 goes out as number 0.
        port.write(make_block(static_cast<std::uint8_t>(i + 1), chunk));
        // There is no retry here: a NAK, a second byte in place of the ACK or a timeout ends the
        // transfer as a failure.
        ASSERT_EQ(port.read(1), std::vector<std::uint8_t>{ACK}) << "block " << i + 1;
    }
    port.write(std::vector<std::uint8_t>{EOT});
    ASSERT_EQ(port.read(1), std::vector<std::uint8_t>{ACK}) << "EOT";
}

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the enumeration has to report for one --device name. The name also serves as the test name.
struct Identity {
    const char* device;
    int vid;
    int pid;
    const char* location;
};

class SimPlugged : public ::testing::TestWithParam<Identity> {};

TEST_P(SimPlugged, IsListedWhileRunningAndGoneWhenStopped) {
    const auto& id = GetParam();
    TempDir ports;
    SimProcess sim({"--device", id.device}, ports.path());
    auto found = listed(ports.path());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].device, sim.port());
    EXPECT_EQ(found[0].vid, id.vid);
    EXPECT_EQ(found[0].pid, id.pid);
    EXPECT_EQ(found[0].location, id.location);
    // An orderly stop ends with status 0 and has to take the registration with it, or the next
    // listing would offer a port that no longer exists.
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_TRUE(listed(ports.path()).empty());
    // The listing could skip a leftover file, so the folder is checked as well.
    EXPECT_EQ(registrations(ports.path()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Devices, SimPlugged,
                         ::testing::Values(Identity{"kit", 0x0403, 0x6001, "1-1.2:1.0"},
                                           Identity{"corvane", 0x2FE3, 0x7A3C, "1-1.4:1.0"}),
                         [](const auto& info) { return std::string(info.param.device); });

TEST(SimProcess, InterruptUnplugsLikeTerminate) {
    TempDir ports;
    SimProcess sim({}, ports.path());
    ASSERT_EQ(registrations(ports.path()), 1u);
    sim.signal(SIGINT);
    // Comparing with an optional that holds 0 fails for any other status and also when there is no
    // status.
    EXPECT_EQ(sim.wait(5s), std::optional<int>(0));
    EXPECT_EQ(registrations(ports.path()), 0u);
}

TEST(SimProcess, NoRegisterKeepsThePortOutOfTheListing) {
    TempDir ports;
    SimProcess sim({"--no-register"}, ports.path());
    EXPECT_TRUE(listed(ports.path()).empty());
    SerialPort port;
    port.open(sim.port(), 115200);  // the port itself works
    port.write("U");
    EXPECT_NE(text(port.read_line()).find("Bootloader"), std::string::npos);
}

TEST(SimProcess, AnswersAsTheBootloaderAcrossClientSessions) {
    TempDir ports;
    SimProcess sim({"--id", "00aa11bb22", "--echo"}, ports.path());
    {
        SerialPort port;
        port.open(sim.port(), 115200);
        port.write("U");
        EXPECT_NE(text(port.read_line()).find("Bootloader"), std::string::npos);
        // Takes what follows the first greeting line, so that the next read starts with the echo
        // of i.
        port.read_line();
        port.write("i");
        EXPECT_EQ(text(port.read_line()), "i\r\n");
        EXPECT_EQ(text(port.read_line()), "00aa11bb22\r\n");
    }
    // A client closing the port is no hang-up for the module: it is still locked on.
    SerialPort again;
    again.open(sim.port(), 115200);
    again.write("U");
    // Had closing the port reset the module, this U would draw a new greeting instead of its echo
    // and "Unknown command".
    EXPECT_EQ(text(again.read_line()), "U\r\n");
    EXPECT_EQ(text(again.read_line()), "Unknown command\r\n");
    EXPECT_EQ(sim.stop(), 0);
}

TEST(SimProcess, Sigusr1ResetsTheApplicationIntoTheBootloader) {
    TempDir ports;
    SimProcess sim({"--start", "app", "--app-text", "app says {n}", "--app-interval", "50"},
                   ports.path());
    SerialPort port;
    port.open(sim.port(), 115200);
    // The application starts with the process, before the port is open, so the test does not rely
    // on which number {n} has reached.
    EXPECT_NE(text(port.read_line()).find("app says"), std::string::npos);
    port.write("U");  // the application ignores it
    sim.signal(SIGUSR1);
    EXPECT_TRUE(greeted_after_reset(port));
}

TEST(SimProcess, EachLineAppendedToTheResetTriggerResets) {
    TempDir ports;
    fs::path trigger = ports / "reset-trigger";
    { std::ofstream(trigger) << "an old reset\n"; }  // lines from before the start do not count
    SimProcess sim({"--reset-trigger", trigger.string()}, ports.path());
    SerialPort port;
    port.open(sim.port(), 115200);
    port.write("U");
    EXPECT_NE(text(port.read_line()).find("Bootloader"), std::string::npos);
    port.read_line();
    port.write("U");
    // This answer proves two things: the old line in the file caused no reset, and the module is
    // locked. A later greeting can therefore come only from the line appended next.
    EXPECT_NE(text(port.read_line()).find("Unknown"), std::string::npos);
    { std::ofstream(trigger, std::ios::app) << "reset\n"; }
    // The stream above was a temporary and is closed by now, so the line has reached the file
    // before the wait begins.
    EXPECT_TRUE(greeted_after_reset(port));
}

TEST(SimProcess, AMissingResetTriggerIsFine) {
    TempDir ports;
    fs::path trigger = ports / "later";
    SimProcess sim({"--reset-trigger", trigger.string(), "--start", "app", "--app-interval", "20"},
                   ports.path());
    SerialPort port;
    port.open(sim.port(), 115200);
    // A line from the application shows that the simulator is running while the trigger file does
    // not exist yet.
    EXPECT_FALSE(port.read_line().empty());
    { std::ofstream(trigger) << "reset\n"; }
    // The first line of a file created after the start counts as a reset, unlike lines that were
    // there before.
    EXPECT_TRUE(greeted_after_reset(port));
}

// The parameter holds extra command line options, so the same transfers run with and without a
// paced line.
class SimImages : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(SimImages, StoresEachTransferByteForByte) {
    TempDir ports;
    fs::path images = ports / "images";
    auto args = GetParam();
    // n/v is accepted as a raw command because its slash cannot be part of a file name, which
    // tests how the image is named.
    args.insert(args.end(), {"--images", images.string(), "--accept", "n/v"});
    SimProcess sim(args, ports.path());
    SerialPort port;
    port.open(sim.port(), 115200);
    port.write("U");
    ASSERT_NE(text(port.read_line()).find("Bootloader"), std::string::npos);

    // These are 38401 bytes, so block 301 carries a single byte and 127 bytes of padding.
    auto system = pattern(300 * 128 + 1);  // past block 255, last block padded
    ASSERT_NO_FATAL_FAILURE(send_image(port, "a4000", system));
    ASSERT_NO_FATAL_FAILURE(send_image(port, "n/v", pattern(5)));

    system.resize(301 * 128, 0xFF);
    // The files are read right after the last ACK without waiting, so the test relies on an image
    // being in place before its EOT is acknowledged.
    EXPECT_EQ(file_bytes(images / "0001-a4000.bin"), system);
    auto small = pattern(5);
    small.resize(128, 0xFF);
    // The number counts the transfers of this run, and the slash of the command has become an
    // underscore.
    EXPECT_EQ(file_bytes(images / "0002-n_v.bin"), small);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(images)) ++files;
    EXPECT_EQ(files, 2u);  // no temporary left behind
}

// At 921600 baud the 301 blocks of 133 bytes take about 0.43 s on the line, enough to exercise
// pacing without a slow test.
INSTANTIATE_TEST_SUITE_P(Lines, SimImages,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"--baud", "921600"}),
                         [](const auto& info) { return info.param.empty() ? "unpaced" : "paced"; });

TEST(SimProcess, UnplugsAfterNBytesReceived) {
    TempDir ports;
    SimProcess sim({"--unplug-after", "2"}, ports.path());
    SerialPort port;
    port.open(sim.port(), 115200);
    port.write("U");
    EXPECT_NE(text(port.read_line()).find("Bootloader"), std::string::npos);
    port.read_line();
    // The second byte received: the module is unplugged instead of answering it, and the process
    // ends by itself.
    port.write("i");
    EXPECT_EQ(sim.wait(5s), std::optional<int>(0));
    EXPECT_EQ(registrations(ports.path()), 0u);
    // The error may come from either of the two reads.
    EXPECT_THROW(
        {
            port.read_line();
            port.read_line();
        },
        tandrel::device::SerialError);
}

TEST(SimProcess, InvalidOptionsEndWithStatus2BeforeAnyPortExists) {
    // Each row needs an option and a value, since the failure message below reads args[1].
    for (std::vector<std::string> args : {std::vector<std::string>{"--baud", "1"},
                                          {"--log", "/nonexistent/log.bin"},
                                          {"--device", "toaster"},
                                          {"--id", "line\nbreak"},
                                          {"--corrupt-rate", "1.5"}}) {
        TempDir ports;
        try {
            // The constructor throws when the process ends during startup, and its message carries
            // the exit status.
            SimProcess sim(args, ports.path());
            ADD_FAILURE() << "started with " << args[0] << " " << args[1];
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("status 2"), std::string::npos) << e.what();
        }
        EXPECT_FALSE(fs::exists(ports / "ports") && registrations(ports.path()) > 0);
        EXPECT_EQ(registrations(ports.path()), 0u);
    }
}

TEST(SimProcess, RefusedOptionsSayWhyInAShortLine) {
    TempDir dir;
    const std::string fifo = dir / "log.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = dir / "big.bin";
    { std::ofstream out(big, std::ios::binary); }
    // Grows the empty file to one byte over the limit, without writing 16 MiB from here.
    fs::resize_file(big, 16 * 1024 * 1024 + 1);
    struct Case {
        std::vector<std::string> args;
        std::string reason;
    };
    const std::vector<Case> cases{
        {{"--corrupt-rate", "nan"}, "must be a number from 0 to 1"},
        {{"--corrupt-rate", "inf"}, "must be a number from 0 to 1"},
        {{"--corrupt-rate", "-0.1"}, "must be a number from 0 to 1"},
        {{"--nak-block", "-5"}, "must be a whole number of at least 1"},
        {{"--fail-image-commands", "-1"}, "must be a whole number of at least 0"},
        {{"--unplug-after", "1e400"}, "must be a whole number of at least 1"},
        // A device never ends, a FIFO never starts, a folder has no bytes: none is a log.
        {{"--log", "/dev/zero"}, "/dev/zero is not a regular file"},
        {{"--log", fifo}, fifo + " is not a regular file"},
        {{"--log", dir.path()}, dir.path() + " is not a regular file"},
        {{"--log", big}, big + " is larger than 16 MiB"},
    };
    for (const Case& c : cases) {
        // No ports folder is passed to these runs, so a simulator that starts by mistake must not
        // register itself.
        std::vector<std::string> args{"--no-register"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        tandrel::test::ProcessOptions o;
        // Opening a FIFO for reading blocks until there is a writer, and reading /dev/zero never
        // reaches an end. The timeout turns either into a failure instead of a hanging test.
        o.timeout = std::chrono::seconds(20);
        auto r = tandrel::test::run_process(SimProcess::executable().string(), args, o);
        EXPECT_FALSE(r.timed_out) << c.args[1];
        EXPECT_EQ(r.exit_code, 2) << c.args[1];
        EXPECT_EQ(r.out, "") << c.args[1];
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        // Leaves room for the reason and a temporary path, but not for a full usage text.
        EXPECT_LT(r.err.size(), 200u) << r.err;
    }
}

TEST(SimProcess, DumpsTheLogFileItWasGiven) {
    TempDir ports;
    fs::path log = ports / "log.bin";
    auto data = pattern(40);
    {
        // The enclosing braces close the stream, so the log is complete on disk before the
        // simulator reads it.
        std::ofstream out(log, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()),
                  static_cast<std::streamsize>(data.size()));
    }
    SimProcess sim({"--log", log.string()}, ports.path());
    SerialPort port;
    port.open(sim.port(), 115200);
    port.write("U");
    port.read_line();
    port.read_line();
    port.write("x");
    std::string dump;
    // A dump has no end mark, so it is over when a read brings nothing.
    for (auto line = port.read_line(); !line.empty(); line = port.read_line()) dump += text(line);
    std::string hex;
    for (auto b : data) hex += fmt::format("{:02X}", b);
    // A 40-byte log: a full line, then the 8-byte tail (long enough to count as data).
    EXPECT_EQ(dump, hex.substr(0, 64) + "\r\n" + hex.substr(64) + "\r\n");
    port.write("!");
    EXPECT_EQ(text(port.read_line()), "Log purged\r\n");
    // The purge empties the module's copy of the log in memory.
    EXPECT_EQ(file_bytes(log), data);  // the user's file is never touched
}

}  // namespace
