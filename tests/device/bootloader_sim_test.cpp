// The bootloader client against module_sim: capture, queries, image programming with the
// simulator's faults, merged images, log commands and the application's output.
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sim/sim_process.h"
#include "test_client.h"
#include "tests/support/process_runner.h"
#include "tools/device/xmodem_crc.h"

using namespace std::chrono_literals;
using tandrel::device::DeviceError;
using tandrel::device::UpdateCommand;
using tandrel::device::ZentrikModuleUpdate;
using tandrel::sim::SimProcess;
using tandrel::test::Message;
using tandrel::test::TempDir;
using tandrel::test::TestClient;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Byte i is i * 7 + seed + i / 509, cut to eight bits: seed 3 starts with 3, 10, 17. The last term
// grows by one every 509 bytes, so a long image does not simply repeat every 256 bytes.
Bytes image_of(std::size_t size, unsigned seed) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed + i / 509);
    return b;
}

// Rounds the size up to a multiple of 128: 5000 becomes 5120 and 129 becomes 256, while a full
// last block gets nothing added and an empty image stays empty.
Bytes padded(Bytes image) {
    image.resize((image.size() + 127) / 128 * 128, 0xFF);
    return image;
}

// The stream is a temporary, destroyed at the end of its statement. That flushes and closes the
// file, so the returned path can be read at once.
std::string write_file(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators copy raw bytes without skipping white space. A file that cannot be
    // opened gives an empty result, which then fails the comparison with the expected image.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Images the simulator stored, by file name (NNNN-<command>.bin, numbered from 1), in order.
std::vector<std::string> stored(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().filename().string()[0] != '.') names.push_back(e.path().filename().string());
    }
    // Directory order is unspecified. The number in front of each name is padded with zeros to
    // four digits, so sorting by text gives the order of storing.
    std::sort(names.begin(), names.end());
    return names;
}

// A simulator with its own port folder and image folder, and a client connected to it.
struct Bench {
    explicit Bench(
        std::vector<std::string> args,
        tandrel::device::ModuleUpdateTiming timing = tandrel::test::fast_timing(),
        TestClient::D2xxLoader d2xx = [] { return std::shared_ptr<tandrel::device::D2xx>(); })
        : sim(with_images(std::move(args), images), ports.path()), t(timing, std::move(d2xx)) {
        // The port is already open when a test body starts; capture_bootloader is what a test
        // calls next, since it needs an open port.
        t.client.open_serial_port(sim.port(), 115200);
    }
    // Static because it runs in the initialiser list, while the Bench is still being built.
    static std::vector<std::string> with_images(std::vector<std::string> args, const TempDir& dir) {
        args.insert(args.end(), {"--images", dir.path()});
        return args;
    }
    // The order of these members matters. The folders come first because the simulator's
    // initialiser already uses two of them. Destruction runs the other way round: the client goes
    // first, then the simulator, and the folders last, so neither outlives the paths it was given.
    TempDir ports, images, files;
    SimProcess sim;
    TestClient t;
};

TEST(SimCapture, PhaseOneByGreetingThenByUnknown) {
    Bench b({});
    b.t.client.capture_bootloader(b.sim.port(), 115200);
    b.t.client.capture_bootloader(b.sim.port(), 115200);  // now it says "Unknown command"
    // Phase two opens with a message to the user, so an empty list proves that both captures ended
    // in phase one.
    EXPECT_TRUE(b.t.recorder.connect.empty());
    EXPECT_EQ(b.t.client.get_id(), "3a00f2c41b\r\n");
    EXPECT_EQ(b.t.client.get_regcode(), "ZK7Q2M9D4X8B1N6V3C5T0W2H8\r\n");
    EXPECT_EQ(b.t.client.get_version(), "1.0.3\r\n");
}

// Every byte the simulator received, from its --trace lines ("<time> rx <n> <hex bytes>").
std::string received_by(const std::filesystem::path& trace) {
    std::ifstream in(trace);
    std::string line, text;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string time, direction, count, byte;
        fields >> time >> direction >> count;
        if (direction != "rx") continue;
        while (fields >> byte) text.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
    }
    return text;
}

struct GreetingCase {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const GreetingCase& c, std::ostream* os) {
    *os << c.name;
}

class Greeting : public ::testing::TestWithParam<GreetingCase> {};

// What is left of the greeting after the capture must not become the answer to a query: each
// query is answered by its first command, with no retry.
TEST_P(Greeting, NothingOfItReachesTheNextReply) {
    TempDir ports, logs;
    std::vector<std::string> args = GetParam().args;
    args.push_back("--trace");
    const auto trace = logs / "trace.txt";
    std::string id, regcode;
    {
        SimProcess sim(args, ports.path(), trace);
        TestClient t;
        t.client.open_serial_port(sim.port(), 115200);
        t.client.capture_bootloader(sim.port(), 115200);
        id = t.client.get_id();
        regcode = t.client.get_regcode();
        EXPECT_TRUE(t.recorder.connect.empty());
    }
    EXPECT_EQ(id, "3a00f2c41b\r\n");
    EXPECT_EQ(regcode, "ZK7Q2M9D4X8B1N6V3C5T0W2H8\r\n");
    EXPECT_EQ(received_by(trace), "Uig");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Greeting,
    ::testing::Values(GreetingCase{"long_multi_line_greeting_on_a_paced_line",
                                   {"--greeting-lines", "60", "--baud", "115200"}},
                      GreetingCase{"greeting_in_pieces", {"--greeting-pause", "12"}},
                      GreetingCase{
                          "long_greeting_in_pieces_on_a_paced_line",
                          {"--greeting-lines", "4", "--greeting-pause", "10", "--baud", "115200"}}),
    [](const auto& info) { return info.param.name; });

// The expected replies hold no echoed command letter: the client has to skip the echo and return
// the line after it.
TEST(SimCapture, QueriesThroughAnEchoingModule) {
    Bench b({"--echo", "--id", "0123456789abcdef", "--version-text", "0.9.0"});
    b.t.client.capture_bootloader(b.sim.port(), 115200);
    EXPECT_EQ(b.t.client.get_id(), "0123456789abcdef\r\n");
    EXPECT_EQ(b.t.client.get_regcode(), "ZK7Q2M9D4X8B1N6V3C5T0W2H8\r\n");
    EXPECT_EQ(b.t.client.get_version(), "0.9.0\r\n");
}

TEST(SimCapture, MalformedIdAndOldBootloader) {
    // The id has nine digits, one short of the ten that get_id asks for, and "short" is far from
    // the 25 characters of a regcode. Both queries must therefore fail although the module does
    // answer.
    Bench b({"--old-bootloader", "--id", "3a00f2c41", "--regcode", "short"});
    b.t.client.capture_bootloader(b.sim.port(), 115200);
    // An unusable answer is no error here: get_version returns the last line in escaped form,
    // whereas get_id and get_regcode below throw.
    EXPECT_EQ(b.t.client.get_version(), "b'Unknown command\\r\\n'");
    try {
        b.t.client.get_id();
        ADD_FAILURE();
    } catch (const DeviceError& e) {
        EXPECT_STREQ(e.what(), "Failed to read ID");
    }
    try {
        b.t.client.get_regcode();
        ADD_FAILURE();
    } catch (const DeviceError& e) {
        EXPECT_STREQ(e.what(), "Failed to read regcode");
    }
}

TEST(SimCapture, SilentModuleWithoutD2xxFailsAfterElevenAttempts) {
    Bench b({"--silent"}, tandrel::test::fast_timing(40ms));
    try {
        b.t.client.capture_bootloader(b.sim.port(), 115200);
        FAIL();
    } catch (const DeviceError& e) {
        EXPECT_STREQ(e.what(), "failed to connect to the board");
    }
    // The first attempt after the prompt prints no dot, so eleven attempts leave ten dots.
    std::vector<Message> expected{{"Please reset the device", ""}};
    expected.insert(expected.end(), 10, Message{".", ""});
    EXPECT_EQ(b.t.recorder.connect, expected);
}

// A kit running its application: only the reset through the third FTDI device brings the
// bootloader back.
TEST(SimCapture, KitResetThroughTheFakeD2xxLibrary) {
    // Declared outside the inner block because the call log in it is read after the simulator and
    // the client are gone.
    TempDir control;
    const auto trigger = control / "reset";
    const auto calls = control / "calls.log";
    std::ofstream(control / "devices.conf")
        << "0 desc=FT232R\n1 desc=Other\n2 desc=K7 trigger=" << trigger.string() << "\n";
    ::setenv("TANDREL_D2XX_LIBRARY", FAKE_D2XX_LIBRARY, 1);
    ::setenv("TANDREL_FAKE_D2XX_CONFIG", (control / "devices.conf").c_str(), 1);
    ::setenv("TANDREL_FAKE_D2XX_LOG", calls.c_str(), 1);
    {
        // Device 2 in devices.conf and the simulator's --reset-trigger name the same file. That
        // file is the only link between the fake library and the simulator, so the two paths must
        // stay equal. The environment is set before this point because the library is loaded
        // during the capture.
        Bench b({"--start", "app", "--app-interval", "50", "--reset-trigger", trigger.string()},
                tandrel::test::fast_timing(), [] { return tandrel::device::load_d2xx_library(); });
        b.t.client.capture_bootloader(b.sim.port(), 115200);
        ASSERT_FALSE(b.t.recorder.connect.empty());
        // Only the first and the last message are fixed; what is printed between them is left
        // open.
        EXPECT_EQ(b.t.recorder.connect.front(), (Message{"Resetting Zentrik device", ""}));
        EXPECT_EQ(b.t.recorder.connect.back(), (Message{"\n", std::nullopt}));
        EXPECT_EQ(b.t.client.get_id(), "3a00f2c41b\r\n");
    }
    std::ifstream in(calls);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // The log pins down the search. Devices 0 and 1 are opened, asked for their description and
    // closed untouched; only device 2, described as K7, gets the three bit mode calls. Each device
    // is closed before the next is opened.
    EXPECT_EQ(lines,
              (std::vector<std::string>{"open 0 ok", "info 0", "close 0", "open 1 ok", "info 1",
                                        "close 1", "open 2 ok", "info 2", "bitmode 2 0xf0 0x20",
                                        "bitmode 2 0xf1 0x20", "bitmode 2 0x00 0x20", "close 2"}));
    ::unsetenv("TANDREL_D2XX_LIBRARY");
    ::unsetenv("TANDREL_FAKE_D2XX_CONFIG");
    ::unsetenv("TANDREL_FAKE_D2XX_LOG");
}

// --- programming ---

struct ProgramCase {
    const char* name;
    std::vector<std::string> args;
    std::size_t size;
    std::string error;                // empty: success
    std::vector<std::string> stored;  // files the simulator keeps
    std::vector<Message> update;      // between "Programming" and "done"
};

// GoogleTest finds this overload through the argument's namespace and prints the case name where
// it would otherwise dump the bytes of the struct.
void PrintTo(const ProgramCase& c, std::ostream* os) {
    *os << c.name;
}

class SimProgram : public ::testing::TestWithParam<ProgramCase> {};

// Runs one full update per fault and checks the error text, the files the simulator kept, the
// stored bytes, the progress reports and the messages. A case without an expected error must also
// store the exact image, padded to whole blocks.
TEST_P(SimProgram, StoresTheImagePaddedWithFF) {
    const ProgramCase& c = GetParam();
    Bench b(c.args, tandrel::test::fast_timing(150ms));
    b.t.client.capture_bootloader(b.sim.port(), 115200);
    const Bytes image = image_of(c.size, 3);
    const std::string path = write_file(b.files / "app.bin", image);
    // Stays empty when nothing is thrown, so a single comparison covers success and failure alike.
    std::string error;
    try {
        b.t.client.update_image("s", path);
    } catch (const DeviceError& e) {
        error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(stored(b.images.path()), c.stored);
    if (c.error.empty()) {
        // An assertion that ends the test, because back() on the next line must not be called on
        // an empty list.
        ASSERT_FALSE(c.stored.empty());
        EXPECT_EQ(read_file(b.images / c.stored.back()), padded(image));
        // Whole blocks acknowledged, the last count being the padded size (none for no data).
        std::vector<std::uint64_t> progress;
        // For 5000 bytes this gives 128, 256 and so on up to 5120, forty reports. For an empty
        // image the loop adds nothing.
        for (std::uint64_t n = 128; n <= padded(image).size(); n += 128) progress.push_back(n);
        // Without a fault each block is reported once, so the whole list is compared. A fault may
        // add reports, for instance when a second try sends the image from the start, so there
        // only the final count is fixed.
        if (c.args.empty()) {
            EXPECT_EQ(b.t.recorder.progress, progress);
        } else if (!progress.empty()) {
            ASSERT_FALSE(b.t.recorder.progress.empty());
            EXPECT_EQ(b.t.recorder.progress.back(), progress.back());
        }
    }
    // The size is shown in units of 1024 bytes, rounded up: 5000 gives 5K, 38401 gives 38K and 0
    // gives 0K.
    std::vector<Message> expected{
        {fmt::format("\nProgramming {} ({}K) ", path, (c.size + 1023) / 1024), ""}};
    expected.insert(expected.end(), c.update.begin(), c.update.end());
    // A failed update ends without "done", so its list stops at the opening message and whatever
    // the case adds.
    if (c.error.empty()) expected.push_back({"done", std::nullopt});
    EXPECT_EQ(b.t.recorder.update, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SimProgram,
    ::testing::Values(
        ProgramCase{"clean", {}, 5000, "", {"0001-s.bin"}, {}},
        ProgramCase{"empty", {}, 0, "", {"0001-s.bin"}, {}},
        ProgramCase{"wrapping_block_numbers", {}, 300 * 128 + 1, "", {"0001-s.bin"}, {}},
        ProgramCase{"nak_once", {"--nak-block", "3"}, 5000, "", {"0001-s.bin"}, {}},
        // Seeded: a few blocks arrive damaged and are sent again after their NAK.
        ProgramCase{"corrupted_bytes",
                    {"--corrupt-rate", "0.0002", "--seed", "1"},
                    20000,
                    "",
                    {"0001-s.bin"},
                    {}},
        // The lost ACK ends the first try with a cancel, so the simulator keeps no short image,
        // and the second try sends the whole image again.
        ProgramCase{"lost_ack", {"--drop-ack", "2"}, 5000, "", {"0001-s.bin"}, {}},
        ProgramCase{
            "fail_twice_then_ready", {"--fail-image-commands", "2"}, 1000, "", {"0001-s.bin"}, {}},
        ProgramCase{"fail_three_times",
                    {"--fail-image-commands", "3"},
                    1000,
                    "partition error: Please confirm if correct system image has been programmed",
                    {},
                    {}},
        // The receiver still waits for blocks, so the later commands get no "Ready".
        ProgramCase{
            "never_asks_for_blocks", {"--no-c"}, 1000, "Could not update module", {}, {{"*", ""}}},
        ProgramCase{"nak_on_eot", {"--nak-eot"}, 1000, "Could not update module", {}, {}}),
    [](const auto& info) { return info.param.name; });

// Retries reach the caller by kind, also while programming runs quiet: a refused image command
// or a failed transfer sends the command again, a NAKed block goes again on its own.
TEST(SimProgram, RetriesAreReportedByKind) {
    using tandrel::device::RetryKind;
    struct Case {
        std::vector<std::string> args;
        int commands, blocks;
    };
    // Two refused commands are two retries, as the third try succeeds; a third refusal would make
    // the update fail instead. One NAK costs one block. One lost ACK costs a command and no block,
    // because the transfer is started over.
    const Case cases[] = {
        {{}, 0, 0},
        {{"--fail-image-commands", "2"}, 2, 0},
        {{"--nak-block", "3"}, 0, 1},
        {{"--drop-ack", "2"}, 1, 0},
    };
    for (const Case& c : cases) {
        Bench b(c.args, tandrel::test::fast_timing(150ms));
        int commands = 0, blocks = 0;
        // Anything but IMAGE_COMMAND is counted as a block retry.
        b.t.client.set_retry_callback(
            [&](RetryKind kind) { ++(kind == RetryKind::IMAGE_COMMAND ? commands : blocks); });
        b.t.client.capture_bootloader(b.sim.port(), 115200);
        // 3000 bytes make 24 blocks, so the third block and the second ACK named by the faults do
        // occur.
        b.t.client.update_image("s", write_file(b.files / "app.bin", image_of(3000, 2)));
        EXPECT_EQ(commands, c.commands) << c.args.size();
        EXPECT_EQ(blocks, c.blocks) << c.args.size();
    }
}

TEST(SimProgram, UnplugDuringTheTransferIsASerialError) {
    Bench b({"--unplug-after", "3000"});
    b.t.client.capture_bootloader(b.sim.port(), 115200);
    const std::string path = write_file(b.files / "app.bin", image_of(20000, 1));
    EXPECT_THROW(b.t.client.update_image("s", path), tandrel::device::SerialError);
    // Blocks had been acknowledged before the port went away, so the failure fell inside the
    // transfer; the empty folder shows that the part received was not kept as an image.
    EXPECT_FALSE(b.t.recorder.progress.empty());
    EXPECT_TRUE(stored(b.images.path()).empty());
}

TEST(SimProgram, MergedFileIsSplitAndEachSegmentGoesToItsCommand) {
    Bench b({});
    b.t.client.capture_bootloader(b.sim.port(), 115200);
    // None of the sizes is a multiple of 128, so each stored file must show its padding: 3000
    // grows to 3072, 200 and 129 both to 256.
    const Bytes sys = image_of(3000, 1), net = image_of(200, 2), app = image_of(129, 3);

    Bytes merged;
    for (auto [type, image] : std::vector<std::pair<int, Bytes>>{{1, sys}, {3, net}}) {
        // The segment header has 16 bytes: the type in byte 2, the image length in bytes 4 to 7
        // and the CRC in bytes 14 and 15. The others stay zero.
        Bytes h(16, 0);
        h[2] = static_cast<std::uint8_t>(type);
        // The length goes in low byte first: 3000 is 0x0BB8 and is stored as B8 0B 00 00.
        for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<std::uint8_t>(image.size() >> (8 * i));
        // The CRC is taken over the header and the image while its own two bytes are still zero.
        // It has to be computed from this copy before bytes 14 and 15 are filled in; otherwise the
        // sum would cover itself.
        Bytes covered = h;
        covered.insert(covered.end(), image.begin(), image.end());
        std::uint16_t crc = tandrel::device::calc_crc(covered);
        h[14] = static_cast<std::uint8_t>(crc);
        h[15] = static_cast<std::uint8_t>(crc >> 8);
        merged.insert(merged.end(), h.begin(), h.end());
        merged.insert(merged.end(), image.begin(), image.end());
    }
    const std::string merged_path = write_file(b.files / "fw_all.bin", merged);
    const std::string app_path = write_file(b.files / "app.bin", app);

    ::setenv("TMPDIR", b.files.path().c_str(), 1);
    // TMPDIR points to the bench's folder only for this call, so temporary files placed by that
    // variable stay among the test's own files.
    auto commands = tandrel::device::build_update_commands(merged_path, app_path, std::nullopt);
    ::unsetenv("TMPDIR");
    ASSERT_EQ(commands.size(), 3u);
    // The name is for the messages: for a segment it is the merged path with "(system image)" or
    // the like behind it, which is no file. The segment's data therefore has to come through the
    // handle.
    for (const UpdateCommand& c : commands) b.t.client.update_image(c.command, c.name, c.handle);

    // The leading numbers prove the order of programming: system image, network information, then
    // the application.
    EXPECT_EQ(stored(b.images.path()),
              (std::vector<std::string>{"0001-a4000.bin", "0002-o.bin", "0003-s.bin"}));
    EXPECT_EQ(read_file(b.images / "0001-a4000.bin"), padded(sys));
    EXPECT_EQ(read_file(b.images / "0002-o.bin"), padded(net));
    EXPECT_EQ(read_file(b.images / "0003-s.bin"), padded(app));
    std::vector<Message> expected;
    for (auto [name, k] :
         std::vector<std::pair<std::string, int>>{{merged_path + "(system image)", 3},
                                                  {merged_path + "(network information)", 1},
                                                  {app_path, 1}}) {
        expected.push_back({fmt::format("\nProgramming {} ({}K) ", name, k), ""});
        expected.push_back({"done", std::nullopt});
    }
    EXPECT_EQ(b.t.recorder.update, expected);
}

// --- log and application ---

TEST(SimLog, DumpGivesTheLogAsHexAndPurgeAnswers) {
    TempDir dir;
    const Bytes log = image_of(100, 9);
    write_file(dir / "log.bin", log);
    std::string hex;
    for (std::uint8_t byte : log) hex += fmt::format("{:02X}", byte);
    {
        Bench b({"--log", (dir / "log.bin").string()});
        b.t.client.capture_bootloader(b.sim.port(), 115200);
        std::string dump = b.t.client.read_log_dump();
        // The case of the hex digits is not part of the contract, so the dump is brought to upper
        // case like the expected text.
        std::transform(dump.begin(), dump.end(), dump.begin(), ::toupper);
        EXPECT_EQ(dump, hex);
        EXPECT_TRUE(b.t.client.purge_log());
        // An empty second dump shows that the purge removed the log and did not merely answer.
        EXPECT_EQ(b.t.client.read_log_dump(), "");
    }
    {
        Bench b({"--purge-fail", "--log", (dir / "log.bin").string()});
        b.t.client.capture_bootloader(b.sim.port(), 115200);
        EXPECT_FALSE(b.t.client.purge_log());
    }
}

// Pauses of up to the quiet floor inside a dump are part of the dump, at the line's pace and
// unpaced. The floor is raised from the bridge's 16 ms: the simulator keeps its pause with a timer,
// and on a loaded machine its wake-up can be late by more than the 16 ms the reader allows beyond
// the floor, which cut the dump at a pause the module never made that long.
TEST(SimLog, ADumpThatPausesIsNotCutShort) {
    TempDir dir;
    const Bytes log = image_of(20000, 3);  // ten pauses of 64 lines each
    write_file(dir / "log.bin", log);
    std::string hex;
    for (std::uint8_t byte : log) hex += fmt::format("{:02X}", byte);
    auto timing = tandrel::test::fast_timing();
    timing.quiet_floor = std::chrono::milliseconds(64);
    for (std::vector<std::string> pace : {std::vector<std::string>{}, {"--baud", "115200"}}) {
        std::vector<std::string> args{"--log", (dir / "log.bin").string(), "--dump-pause",
                                      std::to_string(timing.quiet_floor.count())};
        args.insert(args.end(), pace.begin(), pace.end());
        Bench b(args, timing);
        b.t.client.capture_bootloader(b.sim.port(), 115200);
        std::string dump = b.t.client.read_log_dump();
        std::transform(dump.begin(), dump.end(), dump.begin(), ::toupper);
        EXPECT_EQ(dump.size(), hex.size()) << pace.size();
        EXPECT_TRUE(dump == hex) << pace.size();
    }
}

// The simulator's largest log is dumped at once: its first line comes well within the reader's
// wait for the start of a dump, and the whole log arrives.
TEST(SimLog, TheLargestLogIsDumpedWhole) {
#ifdef __SANITIZE_ADDRESS__
    // Under the sanitizer the simulator sends 33 MB of text slower than the reader's quiet-line
    // limits allow on a loaded machine: what this checks is the normal build's pace.
    GTEST_SKIP() << "the pace of the sanitized simulator is not the product's";
#endif
    TempDir dir;
    const Bytes log = image_of(16u << 20, 5);
    write_file(dir / "log.bin", log);
    Bench b({"--log", (dir / "log.bin").string()});
    b.t.client.capture_bootloader(b.sim.port(), 115200);
    const std::string dump = b.t.client.read_log_dump();
    ASSERT_EQ(dump.size(), log.size() * 2);
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        wrong += std::toupper(dump[2 * i]) != DIGITS[log[i] >> 4] ||
                 std::toupper(dump[2 * i + 1]) != DIGITS[log[i] & 0x0F];
    }
    EXPECT_EQ(wrong, 0u);
}

TEST(SimApplication, BootThenRelayItsOutput) {
    Bench b({"--app-interval", "20"});
    b.t.client.capture_bootloader(b.sim.port(), 115200);
    std::stop_source stop;
    b.t.client.set_stop_token(stop.get_token());
    b.t.client.jump_to_app();
    // The relay below ends only when a stop is requested, so a second thread watches the recorded
    // text and asks for it after the third tick. It gives up after 500 waits of 10 ms, about five
    // seconds; a missing tick then fails the comparison and does not hang the test.
    std::thread stopper([&] {
        for (int i = 0;
             i < 500 && b.t.recorder.output_text().find("tick 3\r\n") == std::string::npos; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        stop.request_stop();
    });
    EXPECT_THROW(b.t.client.dump_debug_output(), tandrel::device::CancelledError);
    stopper.join();
    // Each line has 37 bytes including CR LF. More ticks may arrive before the stop takes effect,
    // so only the first three lines, 111 bytes, are compared.
    EXPECT_EQ(b.t.recorder.output_text().substr(0, 3 * 37),
              "Zentrik application running, tick 1\r\n"
              "Zentrik application running, tick 2\r\n"
              "Zentrik application running, tick 3\r\n");
}

}  // namespace
