// The window's texts about a run beside describe_failure: the console line and the verdict.
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include "engine/run_text.h"
#include "tests/support/process_runner.h"

namespace {

// Pairs a file that exists with one that is never written, so describe_image has to cover both the
// digest and the failure case. The other fields are set by hand, which lets console_text be
// checked without driving a unit.
TEST(WindowRunText, ConsoleLineNamesTheImagesTheirDigestsAndTheOutcome) {
    tandrel::test::TempDir dir;
    tandrel::test::write_file(dir.file("app.bin"), "abc");

    tandrel::engine::RunSummary record;
    record.module_id = "0x1A2B/3";
    record.registration_code = "RC-77";
    record.images = {tandrel::engine::describe_image("user application",
                                                     QString::fromStdString(dir.file("app.bin"))),
                     tandrel::engine::describe_image("network information",
                                                     QString::fromStdString(dir.file("gone.bin")))};
    record.duration_ms = 2500;
    record.retries = 2;
    record.result = "programmed, purge failed";
    record.failed_step = "purge";
    record.error = "Failed to purge logs";
    // ASSERT, not EXPECT: the next lines index both images and must not run on a shorter list.
    ASSERT_EQ(record.images.size(), 2u);
    EXPECT_EQ(record.images[0].size, 3);
    EXPECT_EQ(record.images[1].size, -1);  // unreadable is said, not hidden
    const QString line = record.console_text();
    // The published SHA-256 of the three bytes "abc", written out so that the check does not lean
    // on the hashing it tests.
    EXPECT_TRUE(line.contains("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_TRUE(line.contains("unreadable")) << line.toStdString();
    EXPECT_TRUE(line.contains("2 retries")) << line.toStdString();
    EXPECT_TRUE(line.contains("programmed, purge failed (purge: Failed to purge"));
}

// The verdict names the unit, says PASS only for a run with no failed step, and gives the failed
// step with its reason and the images by file name.
TEST(WindowRunText, VerdictNamesTheUnitTheFailedStepAndTheImages) {
    // One verdict per row: the three strings go into the record and lines is the full text
    // expected back, one entry per line and in order. When step and error are both empty but the
    // result is not "programmed", the verdict falls back to the step "update" with the result as
    // its reason.
    struct Case {
        const char* result;
        const char* step;
        const char* error;
        QStringList lines;
    };
    const Case cases[] = {
        {"programmed",
         "",
         "",
         {"PASS  Unit 0a1b2c3d4e, registration code RC-1",
          "Programmed: app.bin (user application), net.bin (network information)"}},
        {"failed: Could not update module",
         "programming",
         "Could not update module",
         {"FAIL  Unit 0a1b2c3d4e, registration code RC-1",
          "Failed step: programming (Could not update module)",
          "Images: app.bin (user application), net.bin (network information)"}},
        {"programmed, purge failed",
         "purge",
         "Failed to purge logs",
         {"FAIL  Unit 0a1b2c3d4e, registration code RC-1",
          "Failed step: purge (Failed to purge logs)",
          "Images: app.bin (user application), net.bin (network information)"}},
        // A result that is not "programmed" never passes, even without a failed step.
        {"cancelled",
         "",
         "",
         {"FAIL  Unit 0a1b2c3d4e, registration code RC-1", "Failed step: update (cancelled)",
          "Images: app.bin (user application), net.bin (network information)"}},
    };
    for (const Case& c : cases) {
        tandrel::engine::RunSummary record;
        record.module_id = "0a1b2c3d4e";
        record.registration_code = "RC-1";
        // The expected lines hold just app.bin and net.bin, so the verdict must drop the folders.
        // The sizes and digests are placeholders that show up in no expected line.
        record.images = {{"user application", "/fw/app.bin", 3, "ab"},
                         {"network information", "/tmp/net.bin", 3, "cd"}};
        record.result = c.result;
        record.failed_step = c.step;
        record.error = c.error;
        // Comparing the whole split list also catches a surplus line or a trailing newline, which
        // would add an element.
        EXPECT_EQ(tandrel::engine::verdict_text(record).split('\n'), c.lines) << c.result;
        EXPECT_EQ(record.passed(), QString(c.result) == "programmed");
    }
    // With neither ids nor images the verdict is a single line: "unknown" stands in for both ids
    // and there is no "Programmed:" line.
    tandrel::engine::RunSummary unknown;
    unknown.result = "programmed";
    EXPECT_EQ(tandrel::engine::verdict_text(unknown),
              "PASS  Unit unknown, registration code unknown");
}

}  // namespace
