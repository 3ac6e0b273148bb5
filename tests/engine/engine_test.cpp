// The engine's parts that need no device: image roles and their commands, the job's check and its
// in-memory images, the wording of failures, the event lines and the one record builder.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>

#include <filesystem>
#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

#include "engine/events.h"
#include "engine/image_role.h"
#include "engine/job.h"
#include "engine/records.h"
#include "engine/unit.h"
#include "tests/support/process_runner.h"
#include "tools/device/xmodem_crc.h"

namespace tandrel::engine {
namespace {

using test::TempDir;

// Repeatable test bytes. The salt shifts every byte by 7 for each step, so images with different
// salts differ throughout: salt 1 starts with 7, salt 2 with 14. The i / 251 term keeps the
// pattern from repeating every 256 bytes.
std::vector<std::uint8_t> pattern(std::size_t n, unsigned salt) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 131 + salt * 7 + i / 251);
    return v;
}

// Built from iterators, so zero bytes inside the image are kept and the length stays that of the
// vector.
std::string text(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// A merged container: one 16-byte header per segment, its CRC over header and body.
std::vector<std::uint8_t> merged(const std::vector<std::pair<int, std::vector<std::uint8_t>>>& parts) {
    std::vector<std::uint8_t> out;
    for (const auto& [type, body] : parts) {
        // Starts as all zeros, and bytes 14 and 15 must still be zero when the CRC is taken,
        // because it covers the whole header including its own field.
        std::uint8_t h[16] = {};
        h[2] = static_cast<std::uint8_t>(type);
        const auto n = static_cast<std::uint32_t>(body.size());
        // Body length, lowest byte first: 700 is 0x2BC and gives BC 02 00 00. An empty body gives
        // a header with length 0 and nothing after it.
        for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
        // The header's CRC is the starting value for the body's, which gives the CRC of the two
        // joined together. Type and length have to be in place before this line.
        const std::uint16_t crc = device::calc_crc(body, device::calc_crc(h));
        // Stored low byte first, the other way round from the CRC of an XMODEM block.
        h[14] = static_cast<std::uint8_t>(crc);
        h[15] = static_cast<std::uint8_t>(crc >> 8);
        out.insert(out.end(), h, h + 16);
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

// The digest a record carries is the same whether the build has Qt or not (the Windows tools
// have none): published vectors, and Qt's own digest for every length around the block edges.
TEST(ImageDigests, ArePlainSha256WithOrWithoutQt) {
    const auto bytes = [](std::string_view text) {
        return std::vector<std::uint8_t>(text.begin(), text.end());
    };
    EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex(bytes("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha256_hex(std::vector<std::uint8_t>(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // SHA-256 works in 64-byte blocks and adds at least 9 bytes, a marker and the 8-byte length.
    // So 55 bytes just fit into one block (55 + 9 = 64) and 56 need a second; 119 and 120 are the
    // same edge one block later.
    for (std::size_t n : {1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 4000, 65537}) {
        const std::vector<std::uint8_t> data = pattern(n, 3);
        const QByteArray qt = QCryptographicHash::hash(
            QByteArrayView(reinterpret_cast<const char*>(data.data()), qsizetype(n)),
            QCryptographicHash::Sha256);
        EXPECT_EQ(sha256_hex(data), qt.toHex().toStdString()) << n << " bytes";
    }
}

// The commands "s" and "S" differ only in case and stand for different images, so they must not be
// folded together. BLE has an empty command, as its image does not go in through a module command.
TEST(ImageRoles, EachRoleGoesInWithItsOwnCommand) {
    const struct {
        ImageRole role;
        const char* command;
        const char* name;
    } cases[] = {
        {ImageRole::SYSTEM_IMAGE, "a4000", "system image"},
        {ImageRole::USER_APP, "s", "user application"},
        {ImageRole::NETWORK_INFO, "o", "network information"},
        {ImageRole::SYSTEM_IMAGE_2, "S", "system image part 2"},
        {ImageRole::BLE, "", "BLE firmware"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(image_command(c.role), c.command) << c.name;
        EXPECT_STREQ(role_name(c.role), c.name);
    }
    // A file type number without a role gives no value instead of falling back to some role.
    EXPECT_EQ(role_of_file_type(2), ImageRole::USER_APP);
    EXPECT_EQ(role_of_file_type(5), std::nullopt);
}

// googletest builds a new fixture for each test, so each starts with its own empty folder and the
// files of one test cannot be seen by another.
class JobTest : public ::testing::Test {
  protected:
    TempDir dir{"tandrel-engine-job"};
    // Writes the bytes to disk and returns the choice a job request would hold for them, without
    // an expected digest.
    ImageChoice file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        test::write_file(dir.file(name), text(bytes));
        return {dir / name, {}, "file"};
    }
};

TEST_F(JobTest, ImagesAreReadOnceWithTheirDigestsAndAFileChangedLaterChangesNothing) {
    JobRequest request;
    request.name = "line 1";
    request.system_image = file("sys.bin", pattern(4000, 1));
    request.user_app = file("app.bin", pattern(3000, 2));
    request.network_info = file("net.bin", pattern(1000, 3));
    const Job job = prepare_job(request);
    // The loop and the indexes below rely on there being three images, so a wrong count has to end
    // the test here.
    ASSERT_EQ(job.module_images.size(), 3u);
    const std::vector<std::pair<ImageRole, std::string>> want{
        {ImageRole::SYSTEM_IMAGE, "a4000"}, {ImageRole::USER_APP, "s"}, {ImageRole::NETWORK_INFO, "o"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(job.module_images[i].role, want[i].first);
        EXPECT_EQ(job.module_images[i].command(), want[i].second);
    }
    // Overwrites the file after the check. The job must still hold the first bytes and their
    // digest, since what was checked is what has to be programmed.
    test::write_file(dir.file("sys.bin"), "replaced");
    EXPECT_EQ(*job.module_images[0].bytes, pattern(4000, 1));
    EXPECT_EQ(job.module_images[0].sha256, sha256_hex(pattern(4000, 1)));
}

TEST_F(JobTest, EmptyOversizedAndChangedImagesAreRefusedAtTheCheck) {
    // Makes a file of any length from one written byte: resize_file extends it, so the megabytes
    // need not be written out.
    const auto sparse = [&](const std::string& name, std::uint64_t size) {
        test::write_file(dir.file(name), "x");
        std::filesystem::resize_file(dir / name, size);
        return ImageChoice{dir / name, {}, "file"};
    };
    struct Case {
        const char* what;
        JobRequest request;
        const char* says;
    };
    // Each case is built in its own scope with a new request, so that exactly one thing is wrong
    // with it.
    std::vector<Case> cases;
    {
        JobRequest r;
        r.system_image = file("empty.bin", {});
        cases.push_back({"empty system image", r, "is empty"});
    }
    {
        JobRequest r;
        r.ble_image = file("empty-ble.bin", {});
        cases.push_back({"empty BLE image", r, "is empty"});
    }
    {
        JobRequest r;
        // One byte over the limit is the smallest size that must be refused. The BLE image has a
        // limit of its own, tested the same way below.
        r.user_app = sparse("huge.bin", MAX_MODULE_IMAGE_BYTES + 1);
        cases.push_back({"oversized user app", r, "larger than 8 MiB"});
    }
    {
        JobRequest r;
        r.ble_image = sparse("huge-ble.bin", MAX_BLE_IMAGE_BYTES + 1);
        cases.push_back({"BLE image over the adapter's limit", r, "larger than 4 MiB"});
    }
    {
        JobRequest r;
        r.network_info = file("net.bin", pattern(100, 1));
        // A digest stored with the choice is compared with that of the file's bytes, and a
        // mismatch means the file is no longer the one the job was saved with.
        r.network_info->sha256 = std::string(64, '0');
        cases.push_back({"changed file", r, "has changed since the job was saved"});
    }
    {
        JobRequest r;
        r.system_image = ImageChoice{dir / "missing.bin", {}, "file"};
        cases.push_back({"missing file", r, "is missing or not a file"});
    }
    {
        JobRequest r;
        // One good segment does not save the file: the empty second one refuses the whole job.
        r.system_image = file("merged-empty.bin", merged({{1, pattern(200, 1)}, {2, {}}}));
        cases.push_back({"merged file with an empty segment", r, "is empty"});
    }
    for (const auto& c : cases) {
        try {
            prepare_job(c.request);
            // Not a fatal failure, so the remaining cases still run.
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const JobError& e) {
            // Looks for the telling part of the message only, as the rest may differ from case to
            // case.
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

TEST_F(JobTest, AMergedImageIsSplitInMemoryEachSegmentUnderItsOwnCommand) {
    const auto sys = pattern(700, 4), net = pattern(300, 5);
    JobRequest request;
    // The file is handed over as the user application but holds types 1 and 3. The roles must come
    // from the segment headers, not from the field the file was chosen in.
    request.user_app = file("all.bin", merged({{1, sys}, {3, net}}));
    // A private temporary folder: whatever the split wrote there would stay.
    std::filesystem::create_directories(dir / "tmp");
    const char* saved = std::getenv("TMPDIR");
    // Copied before setenv, which may invalidate the pointer that getenv returned. After that,
    // saved is used just to tell whether the variable was set at all.
    const std::string saved_tmp = saved ? saved : "";
    ::setenv("TMPDIR", dir.file("tmp").c_str(), 1);
    const Job job = prepare_job(request);
    // Puts the environment back for later tests in this process; a variable that was not set is
    // removed again, not left empty.
    if (saved) ::setenv("TMPDIR", saved_tmp.c_str(), 1); else ::unsetenv("TMPDIR");
    ASSERT_EQ(job.module_images.size(), 2u);
    EXPECT_EQ(job.module_images[0].command(), "a4000");
    EXPECT_EQ(job.module_images[0].name, dir.file("all.bin") + "(system image)");
    EXPECT_EQ(*job.module_images[0].bytes, sys);
    EXPECT_EQ(job.module_images[0].sha256, sha256_hex(sys));
    EXPECT_EQ(job.module_images[1].command(), "o");
    EXPECT_EQ(*job.module_images[1].bytes, net);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));
    // Also checks the folder of the merged file itself: nothing may have been written next to it.
    std::set<std::string> beside;
    for (const auto& e : std::filesystem::directory_iterator(dir.file(""))) beside.insert(e.path().filename());
    EXPECT_EQ(beside, (std::set<std::string>{"all.bin", "tmp"}));
}

// The wording follows the failure kind and the image's role, not the step: the first case fails in
// the system image step but names the user application. Raw text is dropped where the kind says
// enough, and kept in brackets for link and download errors. For a port that won't open, the inner
// line break becomes a full stop and the last one goes. An internal failure without any text still
// yields "failed".
TEST(FailureWording, OneTextPerFailureWithoutRawLibraryPhrases) {
    const struct {
        Failure failure;
        const char* text;
    } cases[] = {
        {{Step::SYSTEM_IMAGE, FailureKind::IMAGE_REFUSED,
          "partition error: Please confirm if correct system image has been programmed",
          ImageRole::USER_APP},
         "the module refused the user application (command \"s\"): check that the right system "
         "image is on the module"},
        {{Step::NETWORK_INFO, FailureKind::TRANSFER_FAILED, "Could not update module",
          ImageRole::NETWORK_INFO},
         "the network information did not go through in three attempts"},
        {{Step::BLE_IMAGE, FailureKind::BLE_LINK,
          "the adapter resynchronised the link and dropped the image", ImageRole::BLE},
         "the link to the BLE adapter failed (the adapter resynchronised the link and dropped the "
         "image)"},
        {{Step::CAPTURE, FailureKind::NO_BOOTLOADER, "failed to connect to the board", {}},
         "no Zentrik bootloader"},
        {{Step::SYSTEM_IMAGE, FailureKind::UNPLUGGED, "", {}}, "unplugged"},
        {{Step::OPEN,
          FailureKind::OPEN_FAILED,
          "Failed to open /dev/ttyUSB0\nPermission denied\n",
          {}},
         "Failed to open /dev/ttyUSB0. Permission denied"},
        {{Step::PURGE, FailureKind::INTERNAL, "", {}}, "failed"},
        {{Step::NETWORK_INFO_DOWNLOAD, FailureKind::DOWNLOAD_FAILED, "HTTP 404 Not Found", {}},
         "the network information could not be downloaded (HTTP 404 Not Found)"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe_failure(c.failure), c.text);
}

TEST(EventLines, ResultAndSummaryCarryTheTypedFailureRetriesAndUnrecordedRuns) {
    Event e;
    e.kind = EventKind::RESULT;
    e.slot = "1-1.2";
    e.port = "/dev/ttyUSB3";
    e.module_id = "00c0ffee01";
    e.result = Result::FAIL;
    e.step = Step::USER_APP;
    e.failure = Failure{Step::USER_APP, FailureKind::IMAGE_REFUSED, "x", ImageRole::USER_APP};
    e.retries = 2;
    // A fixed start time, so that the duration of 2.5 s below follows from the event alone and not
    // from the clock.
    e.started = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'800'000'000'000));
    e.ended = e.started + std::chrono::milliseconds(2500);
    e.time = e.ended;
    const auto json = nlohmann::json::parse(event_json(e));
    EXPECT_EQ(json["step"], "user application");
    EXPECT_EQ(json["failure"], "image-refused");
    EXPECT_EQ(json["error"], describe_failure(*e.failure));
    EXPECT_EQ(json["retries"], 2);
    EXPECT_EQ(json["duration_s"], 2.5);
    EXPECT_EQ(event_text(e), "[1-1.2 00c0ffee01] FAIL at user application: " +
                                 describe_failure(*e.failure) + " (2.5 s, 2 retries)");
    // The duration is given to the millisecond, the nearest one.
    for (const auto& [us, seconds] : std::vector<std::pair<long long, double>>{
             {2'500'400, 2.5}, {2'500'600, 2.501}, {1'999'600, 2.0}, {400, 0.0}, {600, 0.001}}) {
        // Changes only the end time. 2,500,600 µs is 2500.6 ms and rounds up to 2.501 s, whereas
        // cutting off would give 2.5; 400 µs rounds down to 0.
        Event d = e;
        d.ended = d.started + std::chrono::microseconds(us);
        EXPECT_EQ(nlohmann::json::parse(event_json(d))["duration_s"], seconds) << us;
    }

    Event s;
    s.kind = EventKind::SUMMARY;
    // Filled by position. The 2 occurs only once, so unrecorded cannot pass by picking up a
    // neighbouring count.
    s.summary = {3, 1, 0, 1, 2};
    const auto summary = nlohmann::json::parse(event_json(s));
    EXPECT_EQ(summary["unrecorded"], 2);
    EXPECT_EQ(summary["skipped"], 1);

    Event record;
    record.kind = EventKind::RECORD;
    EXPECT_EQ(event_json(record), "");  // recorded: nothing to tell
    // Only a run that did not reach the history gets a line of its own; the default event above
    // stands for a recorded one and yields an empty string.
    record.recorded = false;
    record.record_error = "history locked";
    EXPECT_EQ(nlohmann::json::parse(event_json(record))["recorded"], false);
}

TEST(Records, EveryFieldOfARunComesFromItsResultEvent) {
    Event e;
    e.kind = EventKind::RESULT;
    e.slot = "1-1.4";
    e.module_id = "00c0ffee01";
    e.registration_code = "ABCDEFGHIJKLMNOPQRSTUVWXY";
    e.result = Result::FAIL;
    e.step = Step::PURGE;
    e.failure = Failure{Step::PURGE, FailureKind::PURGE_REFUSED, "it answered \"Fail\"", {}};
    e.retries = 3;
    e.started = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'800'000'000'123));
    // The uneven milliseconds show that nothing is rounded to seconds on the way into the record:
    // 123 + 4321 = 4444, the end of the expected time below.
    e.ended = e.started + std::chrono::milliseconds(4321);
    e.images = {{ImageRole::SYSTEM_IMAGE, "/img/sys.bin", "a4000", 4000, std::string(64, 'a'), "file"},
                {ImageRole::NETWORK_INFO, "/img/all.bin(network information)", "o", 300,
                 std::string(64, 'b'), "https://example.invalid/n2"}};
    e.purge_copy = PurgeCopy{"/data/units/00c0ffee01/log.bin", std::string(64, 'c')};
    // Tool, job, station and operator are given by position here; the checks below use a different
    // text for each, so that two swapped fields would be noticed.
    const history::Run run = build_run(e, {"tandrel-station", "line 3", "bench-3", "op", ""});
    EXPECT_EQ(run.module_id, "00c0ffee01");
    EXPECT_EQ(run.registration_code, "ABCDEFGHIJKLMNOPQRSTUVWXY");
    EXPECT_EQ(run.slot, "1-1.4");
    EXPECT_EQ(run.station, "bench-3");
    EXPECT_EQ(run.operator_login, "op");
    EXPECT_EQ(run.tool, "tandrel-station");
    EXPECT_EQ(run.job, "line 3");
    EXPECT_EQ(run.started.toMSecsSinceEpoch(), 1'800'000'000'123);
    EXPECT_EQ(run.ended.toMSecsSinceEpoch(), 1'800'000'004'444);
    EXPECT_EQ(run.duration_ms, 4321);
    EXPECT_EQ(run.result, "fail");
    EXPECT_EQ(run.failed_step, "purge");
    EXPECT_EQ(run.error_text.toStdString(), describe_failure(*e.failure));
    EXPECT_EQ(run.retries, 3);
    ASSERT_EQ(run.images.size(), 2u);  // a failed run keeps the images that went in
    EXPECT_EQ(run.images[1].role, "network information");
    EXPECT_EQ(run.images[1].file_name, "/img/all.bin(network information)");
    EXPECT_EQ(run.images[1].size, 300);
    EXPECT_EQ(run.images[1].sha256.toStdString(), std::string(64, 'b'));
    EXPECT_EQ(run.images[1].source, "https://example.invalid/n2");
    ASSERT_EQ(run.purges.size(), 1u);
    EXPECT_EQ(run.purges[0].copy_path, "/data/units/00c0ffee01/log.bin");
}

// Both copies get the same module id and the same time, so a name made from these two alone would
// let the second overwrite the first. The contents differ in length and salt, which shows that
// each path still holds its own.
TEST(PurgeCopies, TwoRunsOfOneModuleInTheSameMillisecondKeepTwoCopies) {
    TempDir dir("tandrel-engine-purge");
    const auto when = std::chrono::system_clock::now();
    // The data folder does not exist yet in the new temporary folder, so the call has to create
    // the folders down to the module's own.
    const PurgeCopy a = keep_purge_copy(pattern(640, 1), "00c0ffee01", when, dir.file("data"));
    const PurgeCopy b = keep_purge_copy(pattern(512, 2), "00c0ffee01", when, dir.file("data"));
    EXPECT_NE(a.path, b.path);
    EXPECT_EQ(test::read_file(a.path), text(pattern(640, 1)));
    EXPECT_EQ(test::read_file(b.path), text(pattern(512, 2)));
    EXPECT_EQ(a.sha256, sha256_hex(pattern(640, 1)));
    EXPECT_EQ(std::filesystem::path(a.path).parent_path(), dir / "data/units/00c0ffee01");
}

}  // namespace
}  // namespace tandrel::engine
