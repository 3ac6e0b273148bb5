// Units driven by the engine against simulated modules: what each module received, under which
// command, and the RESULT event (the record's only source) compared with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "engine/job.h"
#include "engine/unit.h"
#include "tests/device/pty_peer.h"
#include "tests/station/units.h"
#include "tools/device/port_enumeration.h"
#include "tools/devlog/hex.h"

namespace tandrel::engine {
namespace {

using namespace std::chrono_literals;
using test::SimUnit;
using test::TempDir;

// Repeatable test bytes. Since i * 131 alone repeats every 256 bytes, i / 251 is added to make
// later stretches differ, so a lost, doubled or swapped block changes the contents. The salt
// shifts every byte: with salt 1 the data starts 7, 138; with salt 2 it starts 14, 145.
std::vector<std::uint8_t> pattern(std::size_t n, unsigned salt) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + salt * 7 + i / 251);
    return v;
}

// The files of a module's --images folder: name -> contents, in the order they came.
std::vector<std::pair<std::string, std::string>> received(const SimUnit& unit) {
    std::vector<std::pair<std::string, std::string>> files;
    std::error_code ec;
    // With ec a folder that cannot be opened gives an empty list instead of an exception, and the
    // tests read an empty list as "nothing received".
    for (const auto& e : std::filesystem::directory_iterator(unit.images_dir(), ec)) {
        if (e.path().filename().string().starts_with(".")) continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        files.emplace_back(e.path().filename().string(), s.str());
    }
    // Directory order is unspecified. The names start with a zero-filled counter, so sorting by
    // name restores the order of arrival.
    std::sort(files.begin(), files.end());
    return files;
}

// What XMODEM delivers: the image filled up to whole 128-byte blocks with 0xFF.
std::string padded(const std::vector<std::uint8_t>& bytes) {
    std::string s(bytes.begin(), bytes.end());
    // Rounds up to the next multiple of 128: 3000 bytes become (3000 + 127) / 128 = 24 blocks, or
    // 3072 bytes, the last 72 of them 0xFF. A size that is already a multiple, zero included, gets
    // no filler.
    s.resize((s.size() + 127) / 128 * 128, '\xff');
    return s;
}

class UnitTest : public ::testing::Test {
  protected:
    TempDir dir{"tandrel-engine-unit"};
    // Held for each push_back in run's callback, so that events stays intact even if reports come
    // from another thread.
    std::mutex events_mutex;
    std::vector<Event> events;

    // Builds the string from an iterator pair, so zero bytes in the pattern do not cut it short.
    // The returned path points into dir and is good only while the fixture lives.
    ImageChoice file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        test::write_file(dir.file(name), std::string(bytes.begin(), bytes.end()));
        return {dir / name, {}, "file"};
    }

    // Keeps ports and unit data inside the test's own folder. The 50 ms pauses and the limit of
    // two capture attempts keep the case of a module that never answers short.
    UnitSettings settings() {
        UnitSettings s;
        s.ports = std::make_shared<device::VirtualPortLister>(dir.file("ports"));
        s.units_root = dir.file("data");
        s.timing.capture_retry = 50ms;
        s.timing.update_retry = 50ms;
        s.capture_attempts = 2;
        s.progress_interval = 10ms;
        return s;
    }

    // Drives one job to its end on a fresh Unit, so retries and failures do not carry over between
    // calls. The kind must suit the simulator: the default is for a KIT, and a CORVANE needs its
    // own passed in.
    Event run(const SimUnit& sim, const Job& job, const std::string& slot = "1-1.1",
              const DeviceKind* kind = &KIT) {
        Unit unit({slot, sim.module_port(), {}, kind}, settings(), [this](const Event& e) {
            std::lock_guard lock(events_mutex);
            events.push_back(e);
        });
        // No stop is ever requested; run_job just needs a token.
        std::stop_source stop;
        return run_job(unit, job, stop.get_token());
    }
};

// Lines up three lists by index: the images prepared in the job, the files the simulator stored
// and the images in the result. An image sent out of order or under another role's command breaks
// the match.
TEST_F(UnitTest, EachImageGoesInUnderItsRolesCommandAndTheResultSaysExactlyThat) {
    SimUnit sim(dir, SimUnit::Kind::KIT, "1-1.1", {"--id", "00c0ffee01"});
    JobRequest request;
    request.system_image = file("sys.bin", pattern(4000, 1));
    request.user_app = file("app.bin", pattern(3000, 2));
    request.network_info = file("net.bin", pattern(1000, 3));
    const Job job = prepare_job(request);
    const Event result = run(sim, job);
    ASSERT_EQ(result.result, Result::PASS) << result.error();

    const auto got = received(sim);
    ASSERT_EQ(got.size(), 3u);
    // The counter, then the command the image came under. The 4000 in "a4000" is not the file's
    // size: the 2000-byte image in the refusal test goes under the same command.
    const std::vector<std::string> names{"0001-a4000.bin", "0002-s.bin", "0003-o.bin"};
    ASSERT_EQ(result.images.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].first, names[i]);
        EXPECT_EQ(got[i].second, padded(*job.module_images[i].bytes));
        // The result, field by field, against what the module received.
        const SentImage& sent = result.images[i];
        EXPECT_EQ("000" + std::to_string(i + 1) + "-" + sent.command + ".bin", got[i].first);
        EXPECT_EQ(sent.size, job.module_images[i].size());
        // The digest covers the image without its filler, so only the first sent.size bytes of the
        // stored file are hashed: 3000 of 3072 for the user app.
        EXPECT_EQ(sent.sha256, sha256_hex({got[i].second.begin(), got[i].second.begin() +
                                                                      static_cast<long>(sent.size)}));
        EXPECT_EQ(sent.role, job.module_images[i].role);
    }
    EXPECT_EQ(result.module_id, "00c0ffee01");
    EXPECT_FALSE(result.registration_code.empty());
    EXPECT_EQ(result.retries, 0);
    EXPECT_GE(result.ended, result.started);
}

TEST_F(UnitTest, RetriesAreCountedFromTheClientsCallbacks) {
    JobRequest request;
    request.system_image = file("sys.bin", pattern(4000, 1));
    const Job job = prepare_job(request);
    const struct {
        std::vector<std::string> fault;
        int retries;
    } cases[] = {
        {{"--nak-block", "2"}, 1},            // one block sent again
        {{"--fail-image-commands", "1"}, 1},  // the image command sent again
    };
    for (const auto& c : cases) {
        // Made anew in each pass and gone at its end, so the fault starts afresh and the slot is
        // free again.
        SimUnit sim(dir, SimUnit::Kind::KIT, "1-1.1", c.fault);
        const Event result = run(sim, job);
        EXPECT_EQ(result.result, Result::PASS) << c.fault[0] << ": " << result.error();
        EXPECT_EQ(result.retries, c.retries) << c.fault[0];
        ASSERT_EQ(received(sim).size(), 1u);
        // A block sent again must replace the refused one, not follow it: 4000 bytes are stored as
        // 4096, and a doubled block would make 4224.
        EXPECT_EQ(received(sim)[0].second, padded(pattern(4000, 1)));
    }
}

// One refusal is overcome by sending the command again, as the retry test shows; nine outlast the
// unit's tries. The run then ends at the system image, so the user app is not sent and both the
// result and the module's folder stay empty.
TEST_F(UnitTest, ARefusedCommandFailsTypedAtItsStepAndKeepsWhatWentInBefore) {
    JobRequest request;
    request.system_image = file("sys.bin", pattern(2000, 1));
    request.user_app = file("app.bin", pattern(2000, 2));
    const Job ok = prepare_job(request);
    SimUnit refusing(dir, SimUnit::Kind::KIT, "1-1.2", {"--fail-image-commands", "9"});
    const Event result = run(refusing, ok);
    EXPECT_EQ(result.result, Result::FAIL);
    // The lines below dereference failure, so the test must stop here if it is not set.
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.failure->kind, FailureKind::IMAGE_REFUSED);
    EXPECT_EQ(result.failure->step, Step::SYSTEM_IMAGE);
    EXPECT_EQ(result.step, Step::SYSTEM_IMAGE);
    EXPECT_EQ(result.error(), "the module refused the system image (command \"a4000\"): check "
                              "that the right system image is on the module");
    EXPECT_TRUE(result.images.empty());
    EXPECT_TRUE(received(refusing).empty());
}

// A skipped run still carries a failure, whose kind gives the reason; code that looks only at
// whether failure is set would take it for a failed one.
TEST_F(UnitTest, APortThatNeverAnswersAsABootloaderIsSkippedNotFailed) {
    SimUnit sim(dir, SimUnit::Kind::KIT, "1-1.1", {"--silent"});
    JobRequest request;
    request.system_image = file("sys.bin", pattern(2000, 1));
    const Event result = run(sim, prepare_job(request));
    EXPECT_EQ(result.result, Result::SKIPPED);
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.failure->kind, FailureKind::NO_BOOTLOADER);
    EXPECT_EQ(result.error(), "no Zentrik bootloader");
    EXPECT_TRUE(received(sim).empty());
}

// The module's system image goes in first and the BLE image second. That is why a pass lists two
// images, while a link lost during the BLE image leaves one.
TEST_F(UnitTest, TheBleAdaptersResendsCountAsRetriesAndALostLinkReadsOneWay) {
    JobRequest request;
    request.system_image = file("sys.bin", pattern(1000, 1));
    request.ble_image = file("ble.bin", pattern(6000, 9));
    const Job job = prepare_job(request);
    const struct {
        std::vector<std::string> fault;
        Result result;
        bool retried;
        std::string error;
    } cases[] = {
        {{"--nak-packet", "3"}, Result::PASS, true, ""},
        {{"--resync-at", "2000"}, Result::FAIL, false,
         "the link to the BLE adapter failed (the adapter resynchronised the link and dropped the "
         "image)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets a slot of its own, 1-2.1 and then 1-2.2, and the same string goes to the
        // simulator and to the Unit.
        const std::string slot = "1-2." + std::to_string(++n);
        SimUnit corvane(dir, SimUnit::Kind::CORVANE, slot, c.fault);
        const Event result = run(corvane, job, slot, &CORVANE_MODULE);
        EXPECT_EQ(result.result, c.result) << c.fault[0] << ": " << result.error();
        EXPECT_EQ(result.error(), c.error) << c.fault[0];
        if (c.retried) EXPECT_GE(result.retries, 1) << c.fault[0];
        if (c.result == Result::PASS) {
            ASSERT_EQ(result.images.size(), 2u);
            EXPECT_EQ(result.images[1].role, ImageRole::BLE);
            // Checked against the source bytes, not against a stored file as for the module's
            // images.
            EXPECT_EQ(result.images[1].sha256, sha256_hex(pattern(6000, 9)));
        } else {
            EXPECT_EQ(result.step, Step::BLE_IMAGE);
            EXPECT_EQ(result.images.size(), 1u);  // the module's image went in before
        }
    }
}

// A dump cut by line noise is read again; but a module that then stays silent has not shown an
// empty log: the read fails with the first dump's error.
TEST_F(UnitTest, ALogReadAgainAfterABadDumpIsNoEmptyLogWhenTheModuleFallsSilent) {
    // Sixteen bytes as 32 hex digits. The bad dumps have the same length with "zz" in place of
    // "22", so the digits alone give them away.
    const std::string log = "00112233445566778899aabbccddeeff";
    const struct {
        const char* name;
        std::vector<std::string> dumps;  // the answers to each "x"; none left: silence
        bool fails;
    } cases[] = {
        {"bad_then_silent", {"0011zz33445566778899aabbccddeeff\r\n"}, true},
        {"bad_then_good", {"0011zz33445566778899aabbccddeeff\r\n", log + "\r\n"}, false},
    };
    for (const auto& c : cases) {
        test::PtyPeer peer;
        // Plays the module by script: it answers the 'U' with the banner, then gives one dump for
        // each 'x'. Waiting for each 'x' means the second dump goes out only if the unit really
        // asks again; once the dumps are used up, further requests get no answer.
        peer.start([&](test::PtyPeer& p) {
            p.read_until('U');
            p.send("Zentrik Bootloader 1.0.3\r\nAutobaud locked\r\n");
            for (const std::string& dump : c.dumps) {
                p.read_until('x');
                p.send(dump);
            }
            p.drain();
        });
        Unit unit({"", peer.path(), {}, &KIT}, settings(), nullptr);
        // Has to come before read_log: the peer waits for the 'U' first and answers no 'x' until
        // it has seen it.
        unit.capture(115200);
        if (c.fails) {
            EXPECT_THROW(unit.read_log(), devlog::HexError) << c.name;
        } else {
            EXPECT_EQ(unit.read_log(), devlog::hex_to_bytes(log)) << c.name;
        }
        unit.close();
        EXPECT_EQ(peer.finish(), "") << c.name;
    }
}

}  // namespace
}  // namespace tandrel::engine
