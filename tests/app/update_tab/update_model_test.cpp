#include <QFile>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/update_tab/unit_record.h"
#include "app/update_tab/update_progress.h"
#include "tests/support/process_runner.h"

namespace {

using tandrel::app::progress_name_matches;

struct MatchCase {
    const char* name;
    const char* file;
    bool matches;
};

void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << c.name << " vs " << c.file;
}

class ProgressNameMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(ProgressNameMatch, WholeFileNameOrMergedPart) {
    EXPECT_EQ(progress_name_matches(GetParam().name, GetParam().file), GetParam().matches);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressNameMatch,
    ::testing::Values(MatchCase{"/fw/a.bin", "/fw/a.bin", true},
                      MatchCase{"/fw/a.bin.v2", "/fw/a.bin", false},
                      MatchCase{"/fw/a.bin", "/fw/a.bin.v2", false},
                      MatchCase{"/old/fw/a.bin", "/fw/a.bin", false},
                      MatchCase{"/fw/all.bin(system image)", "/fw/all.bin", true},
                      MatchCase{"/fw/all.bin(user application)", "/fw/all.bin", true},
                      MatchCase{"/fw/all.bin(network information)", "/fw/all.bin", true},
                      MatchCase{"/fw/all.bin(system image part 2)", "/fw/all.bin", true},
                      MatchCase{"/fw/all.bin(anything)", "/fw/all.bin", false},
                      MatchCase{"/fw/all.bin (system image)", "/fw/all.bin", false},
                      MatchCase{"/fw/a.bin", "", false}, MatchCase{"", "", false}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(MatchingBars, SameFileInTwoFieldsMatchesBothInTableOrder) {
    const std::array<QString, 4> files{"/fw/x.bin", "/fw/x.bin", "", "/fw/x.bin.v2"};
    EXPECT_EQ(tandrel::app::matching_bars(files, "/fw/x.bin"), (std::vector<int>{0, 1}));
    EXPECT_EQ(tandrel::app::matching_bars(files, "/fw/x.bin.v2"), (std::vector<int>{3}));
    EXPECT_TRUE(tandrel::app::matching_bars(files, "/fw/y.bin").empty());
}

TEST(UpdateMessage, ParsesTheWorkersJsonAndIgnoresAnythingElse) {
    using tandrel::app::parse_update_message;
    const auto step = parse_update_message(R"({"name": "/fw/a.bin", "file_size": 1024})", true);
    ASSERT_TRUE(step);
    EXPECT_EQ(step->name, "/fw/a.bin");
    EXPECT_EQ(step->file_size, 1024);
    const auto begin = parse_update_message(R"({"name": "/fw/\u00e9.bin"})", false);
    ASSERT_TRUE(begin);
    EXPECT_EQ(begin->name, QString::fromUtf8("/fw/\xc3\xa9.bin"));
    for (const char* bad : {"", "not json", "[1]", R"({"name": 3})", R"({"file_size": 5})",
                            R"({"name": "a", "file_size": 1.5})", R"({"name": "a"})",
                            R"({"name": "a", "file_size": -128})"})
        EXPECT_FALSE(parse_update_message(bad, true)) << bad;
}

TEST(UnitRecord, ConsoleLineNamesTheImagesTheirDigestsAndTheOutcome) {
    tandrel::test::TempDir dir;
    tandrel::test::write_file(dir.file("app.bin"), "abc");

    tandrel::app::UnitRecord record;
    record.module_id = "0x1A2B/3";
    record.registration_code = "RC-77";
    record.images = {tandrel::app::describe_image("user application",
                                                  QString::fromStdString(dir.file("app.bin"))),
                     tandrel::app::describe_image("network information",
                                                  QString::fromStdString(dir.file("gone.bin")))};
    record.duration_ms = 2500;
    record.retries = 2;
    record.result = "programmed, purge failed";
    record.failed_step = "purge";
    record.error = "Failed to purge logs";
    ASSERT_EQ(record.images.size(), 2u);
    EXPECT_EQ(record.images[0].size, 3);
    EXPECT_EQ(record.images[1].size, -1);  // unreadable is said, not hidden
    const QString line = record.console_text();
    EXPECT_TRUE(line.contains("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    EXPECT_TRUE(line.contains("unreadable")) << line.toStdString();
    EXPECT_TRUE(line.contains("2 retries")) << line.toStdString();
    EXPECT_TRUE(line.contains("programmed, purge failed (purge: Failed to purge"));
}

// The verdict names the unit, says PASS only for a run with no failed step, and gives the failed
// step with its reason and the images by file name.
TEST(UnitRecord, VerdictNamesTheUnitTheFailedStepAndTheImages) {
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
        tandrel::app::UnitRecord record;
        record.module_id = "0a1b2c3d4e";
        record.registration_code = "RC-1";
        record.images = {{"user application", "/fw/app.bin", 3, "ab"},
                         {"network information", "/tmp/net.bin", 3, "cd"}};
        record.result = c.result;
        record.failed_step = c.step;
        record.error = c.error;
        EXPECT_EQ(tandrel::app::verdict_text(record).split('\n'), c.lines) << c.result;
        EXPECT_EQ(record.passed(), QString(c.result) == "programmed");
    }
    tandrel::app::UnitRecord unknown;
    unknown.result = "programmed";
    EXPECT_EQ(tandrel::app::verdict_text(unknown), "PASS  Unit unknown, registration code unknown");
}

}  // namespace
