// The Device Logs pieces that need no window: RSSI scan, table model, filter, CSV and log files.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <csignal>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "app/logs_tab/log_files.h"
#include "app/logs_tab/log_filter_model.h"
#include "app/logs_tab/log_table_model.h"
#include "app/logs_tab/rssi_scan.h"
#include "app/logs_tab/rssi_view_dialog.h"
#include "tests/devlog/test_support.h"
#include "tools/devlog/log_decoder.h"
#include "tools/devlog/log_text.h"

namespace {

using devlog_test::Bytes;
using devlog_test::concat;
using devlog_test::hex;
using devlog_test::record;
using tandrel::app::LogFilterModel;
using tandrel::app::LogTableModel;
using tandrel::devlog::LogEntry;

// Makes a deep copy, so the result stays valid after the source vector is gone. The explicit size
// keeps zero bytes inside the log from ending it early.
QByteArray qbytes(const Bytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()));
}

// A file that cannot be opened gives a marker text, so a comparison with expected content fails
// visibly even where that content is empty.
QByteArray read_all(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return "<unreadable>";
    return file.readAll();
}

// A failed assertion here returns from this helper only; the calling test is marked as failed but
// runs on. Leaving the function closes the file, so the bytes are written out before the test
// reads them back.
void write_all(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// Records of every kind the decoder tells apart, so cutting it anywhere hits every path.
Bytes varied_log() {
    // The arguments of record are time, payload length, code and payload. A length that is not a
    // multiple of four still needs its fill bytes in the payload, as with length 5 and eight bytes
    // given.
    return concat({
        record(0, 4, 12, hex("03 00 00 00")),  // named reset reason
        record(1700000000, 12, 6, hex("ef cd ab 90 78 56 34 12 00 00 02 00")),  // 64-bit field
        record(1700000001, 12, 383, hex("01 00 00 00 02 00 03 00 04 00 05 00")),
        record(1700000002, 4, 383, hex("01 02 03 04")),              // 383 as user code 255
        record(1700000003, 5, 200, hex("a6 ff ff ff 01 00 00 00")),  // user code, fill bytes
        record(1700000004, 0, 50),                                   // unlisted, no payload
        record(1700000005, 4, 1, hex("aa bb cc dd")),                // payload where none belongs
        record(1700000006, 4, 12, hex("0b 00 00 00")),               // unnamed reset reason
        record(1700000007, 3, 11, hex("01 02 03 00")),               // short Module ID
        record(1700000008, 0, 200),
        record(1700000009, 8, 9, hex("e2 ff ff ff 6a ff ff ff")),  // -30, -150
    });
}

// Reads every row back through entry(), so the table's own way of finding records can be compared
// as a whole with what decode_log returns for the same bytes.
std::vector<LogEntry> model_entries(const QByteArray& bytes) {
    LogTableModel model;
    model.set_log(bytes);
    std::vector<LogEntry> entries;
    for (int row = 0; row < model.rowCount(); ++row) entries.push_back(model.entry(row));
    return entries;
}

// ---- RSSI scan

struct RssiCase {
    // One row of the scan table: the name is printed on failure, the bytes are hex text, and the
    // values are expected in log order with repeats kept.
    const char* name;
    const char* bytes;
    std::vector<std::int32_t> values;
};

// Four bytes are read as a little-endian signed number, so a6 ff ff ff is -90, and -150 to -30
// counts with both ends included. A window is examined only if at least one more byte follows it,
// which is why -90 alone yields nothing and -90 plus one byte yields a value.
TEST(RssiScan, FindsValuesInRangeAtAnyOffset) {
    const RssiCase cases[] = {
        {"empty log", "", {}},
        {"only the last window, -90", "a6 ff ff ff", {}},
        {"-90 then one byte", "a6 ff ff ff 00", {-90}},
        {"-150 is in", "6a ff ff ff 00", {-150}},
        {"-30 is in", "e2 ff ff ff 00", {-30}},
        {"-151 is out", "69 ff ff ff 00", {}},
        {"-29 is out", "e3 ff ff ff 00", {}},
        {"positive 90 is out", "5a 00 00 00 00", {}},
        {"last complete window not examined", "00 a6 ff ff ff", {}},
        {"unaligned and repeated", "00 a6 ff ff ff a6 ff ff ff 00", {-90, -90}},
        {"three bytes", "a6 ff ff", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tandrel::app::scan_rssi(hex(c.bytes)), c.values) << c.name;
    }
}

TEST(RssiScan, ShortLogsNeverReadPastTheEnd) {
    // Each prefix lives in a buffer of exactly its size, so the sanitizers see any overread.
    const Bytes full = hex("a6 ff ff ff a6");
    // Sizes 0 to 3 hold no whole window, size 4 holds one with nothing after it, and only size 5
    // has the following byte that lets -90 be found.
    for (std::size_t size = 0; size <= full.size(); ++size) {
        const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(size));
        const auto values = tandrel::app::scan_rssi(prefix);
        EXPECT_EQ(values.size(), size == 5 ? 1u : 0u) << "size " << size;
    }
}

TEST(RssiScan, SamplesKnowTheirOffsetAndEventTime) {
    // The first record takes 12 bytes, 8 of header and 4 of payload, and the end marker takes 8
    // more, so the second value starts at 20. The scan ignores record borders and finds it there,
    // although decoding has already ended.
    const Bytes log = concat({
        record(1700000000, 4, 200, hex("a6 ff ff ff")),  // -90 at offset 8, dated
        hex("ff ff ff ff 00 00 00 00"),                  // end marker
        hex("e2 ff ff ff 00"),                           // -30 after the end: undated
    });
    const auto samples = tandrel::app::scan_rssi_samples(log);
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].offset, 8u);
    EXPECT_EQ(samples[0].value, -90);
    EXPECT_EQ(samples[1].offset, 20u);
    EXPECT_EQ(samples[1].value, -30);
    // Times come back as one entry per sample in the same order, with an empty optional where no
    // dated record covers the offset. Callers can therefore pair both lists by index.
    const auto times = tandrel::app::rssi_sample_times(log, samples);
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[0], std::optional<std::string>("2023-11-14 22:13:20 UTC"));
    EXPECT_EQ(times[1], std::nullopt);
}

TEST(RssiScan, CutOffHeaderHasNoTime) {
    // The whole header at offset 0 is followed by five bytes, too few for another 8-byte header.
    // The sample at offset 8 lies in that remainder, so it must not take over the time of the
    // record before it.
    const Bytes log = concat({record(0, 0, 1), hex("a6 ff ff ff 00")});
    const auto samples = tandrel::app::scan_rssi_samples(log);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(tandrel::app::rssi_sample_times(log, samples)[0], std::nullopt);
}

TEST(RssiScan, ACraftedLogKeepsTheLimitAndCountsTheRest) {
    // -90 at every fourth byte, the worst a file can do.
    const std::size_t limit = 1000;
    // The counts surround the limit because truncated() must stay false when exactly the limit is
    // found and turn true with one more.
    for (const std::size_t count : {limit - 1, limit, limit + 1, 3 * limit}) {
        Bytes log;
        for (std::size_t i = 0; i < count; ++i) log = concat({log, hex("a6 ff ff ff")});
        // Without this extra byte the last -90 would be the final window, which is not examined,
        // and the total would be one short.
        log.push_back(0);
        const auto scan = tandrel::app::scan_rssi_bounded(log, limit);
        // The total goes on counting after the list is full. With 3000 values and a limit of 1000,
        // total is 3000 while 1000 samples are kept.
        EXPECT_EQ(scan.total, count);
        EXPECT_EQ(scan.samples.size(), std::min(count, limit));
        EXPECT_EQ(scan.truncated(), count > limit);
        // The kept samples are the first ones in the log, not the latest: for 3000 values the last
        // one kept is number 1000, at offset 4 * 999 = 3996.
        EXPECT_EQ(scan.samples.back().offset, 4 * (std::min(count, limit) - 1));
    }
}

TEST(RssiStats, CountMinMedianMax) {
    // No values means no statistics at all, so callers must check the optional before they read a
    // minimum or a median.
    EXPECT_FALSE(tandrel::app::rssi_stats({}).has_value());
    // The input is unsorted on purpose. In order it is -150, -70, -30, so the median is the middle
    // value, -70, which a version that skipped sorting would miss.
    const std::vector<std::int32_t> odd{-70, -150, -30};
    const auto a = tandrel::app::rssi_stats(odd);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->count, 3u);
    EXPECT_EQ(a->min, -150);
    EXPECT_EQ(a->max, -30);
    EXPECT_DOUBLE_EQ(a->median, -70);
    // An even count takes the mean of the two middle values: sorted as -100, -70, -60, -50, the
    // median is (-70 + -60) / 2 = -65. It is therefore a double although the values are integers.
    const std::vector<std::int32_t> even{-50, -100, -60, -70};
    const auto b = tandrel::app::rssi_stats(even);
    ASSERT_TRUE(b);
    EXPECT_DOUBLE_EQ(b->median, -65);
}

TEST(RssiSaveName, BinSuffixBecomesLogAndTheRawLogIsNeverProposed) {
    using tandrel::app::rssi_default_filename;
    // Only a .bin at the very end is replaced, in either letter case, so folders with .bin in
    // their names stay untouched. Other names get .log appended, even old.log, which keeps the
    // proposal different from the log that was opened. No path gives no proposal.
    const std::pair<std::optional<QString>, std::optional<QString>> cases[] = {
        {QString("/data/run1/log.bin"), QString("/data/run1/log.log")},
        {QString("/data/x.bin.logs/log.bin"), QString("/data/x.bin.logs/log.log")},
        {QString("/data/RUN.BIN"), QString("/data/RUN.log")},
        {QString("/data/notes.txt"), QString("/data/notes.txt.log")},
        {QString("/data/log.bin.d/dump"), QString("/data/log.bin.d/dump.log")},
        {QString("/data/old.log"), QString("/data/old.log.log")},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [given, expected] : cases) {
        EXPECT_EQ(rssi_default_filename(given), expected) << given.value_or("absent").toStdString();
    }
}

// ---- table model

TEST(LogTableModel, EqualsDecodeAtEveryCut) {
    // The ten extra bytes let the cuts also fall inside and just behind an 8-byte header that has
    // no complete record after it.
    const Bytes full = concat({varied_log(), hex("ff ff ff ff 10 00 01 00 de ad")});
    // Both ends are included, so the empty log and the uncut one are compared too. The model must
    // agree with the decoder on the number of rows as well as on their content.
    for (std::size_t size = 0; size <= full.size(); ++size) {
        const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_EQ(model_entries(qbytes(prefix)), tandrel::devlog::decode_log(prefix))
            << "cut at " << size;
    }
}

TEST(LogTableModel, EqualsDecodeOfRandomLogs) {
    // Random headers over a small set of codes and lengths, so records chain for a while before
    // some length runs off the end.
    std::mt19937 random(7);
    const std::uint16_t codes[] = {0, 1, 3, 6, 11, 12, 13, 50, 128, 200, 383, 384, 65535};
    for (int run = 0; run < 200; ++run) {
        Bytes log;
        const int records = static_cast<int>(random() % 40);
        for (int r = 0; r < records; ++r) {
            const auto code = codes[random() % std::size(codes)];
            const auto length = static_cast<std::uint16_t>(random() % 50);
            // The payload gets the padded size while the header keeps the unpadded length, as in
            // varied_log. Otherwise the next header would start at the wrong place and the records
            // would not chain.
            Bytes payload(tandrel::devlog::padded_length(length));
            for (auto& b : payload) b = static_cast<std::uint8_t>(random());
            log =
                concat({log, record(static_cast<std::uint32_t>(random()), length, code, payload)});
        }
        // Cuts 0 to 11 bytes off the end, enough to reach past a payload's tail or into a header.
        // The minimum matters when no records were made: subtracting 5 from a size of 0 would wrap
        // to a huge number.
        log.resize(log.size() - std::min<std::size_t>(log.size(), random() % 12));
        EXPECT_EQ(model_entries(qbytes(log)), tandrel::devlog::decode_log(log)) << "run " << run;
    }
}

TEST(LogTableModel, CellsShowNoneForAbsentFields) {
    LogTableModel model;
    // Three kinds of row: a record with neither name nor detail, a complete one, and four stray
    // bytes that are too short for a header yet still get a row.
    model.set_log(qbytes(
        concat({record(0, 0, 50), record(0, 4, 12, hex("03 00 00 00")), hex("01 02 03 04")})));
    ASSERT_EQ(model.rowCount(), 3);
    ASSERT_EQ(model.columnCount(), 3);
    EXPECT_EQ(model.headerData(0, Qt::Horizontal).toString(), "Timestamp");
    EXPECT_EQ(model.headerData(1, Qt::Horizontal).toString(), "Log Code");
    EXPECT_EQ(model.headerData(2, Qt::Horizontal).toString(), "Detail");
    auto cell = [&model](int r, int c) { return model.data(model.index(r, c)).toString(); };
    // Time 0 is a real time and shows as 1970. Only the row without a readable header has "None"
    // as its time stamp, so zero must not be used to mean absent.
    EXPECT_EQ(cell(0, 0), "1970-01-01 00:00:00 UTC");
    EXPECT_EQ(cell(0, 1), "None");
    EXPECT_EQ(cell(0, 2), "None");
    EXPECT_EQ(cell(1, 1), "Reset reason");
    EXPECT_EQ(cell(1, 2), "Reset reason : 0x00000003(3)\nSoftware reset");
    EXPECT_EQ(cell(2, 0), "None");
    EXPECT_EQ(cell(2, 2), "Incomplete log entry");

    // An empty log replaces the previous one and leaves no rows of it behind.
    model.set_log({});
    EXPECT_EQ(model.rowCount(), 0);
}

// ---- filter

TEST(LogFilterModel, MatchesTimeNameOrDetailIgnoringCase) {
    LogTableModel model;
    model.set_log(qbytes(concat({
        record(0, 4, 12, hex("03 00 00 00")),           // Reset reason / Software reset
        record(1700000000, 4, 11, hex("2a 00 00 00")),  // Module ID
        record(1700000000, 0, 50),                      // time stamp only
    })));
    LogFilterModel filter;
    filter.setSourceModel(&model);
    // The filter works on the text as displayed, in all three columns. So "none" finds the row
    // whose absent fields show as "None", "0x0000002a" finds the hex form in the detail, and
    // "SOFTWARE RESET" finds the second line of a detail cell.
    const std::pair<const char*, std::vector<QString>> cases[] = {
        {"", {"Reset reason", "Module ID", "None"}},
        {"module", {"Module ID"}},
        {"SOFTWARE RESET", {"Reset reason"}},
        {"2023-11-14", {"Module ID", "None"}},
        {"0x0000002a", {"Module ID"}},
        {"none", {"None"}},
        {"no such text", {}},
    };
    for (const auto& [text, keys] : cases) {
        filter.set_filter_text(text);
        std::vector<QString> shown;
        // Column 1 holds the log code name, which is enough to tell the three rows apart; the
        // comparison also checks that they keep their order.
        for (int r = 0; r < filter.rowCount(); ++r)
            shown.push_back(filter.data(filter.index(r, 1)).toString());
        EXPECT_EQ(shown, keys) << "filter '" << text << "'";
    }

    // Shown rows keep their entry numbers, and a new log is filtered as it arrives.
    filter.set_filter_text("module");
    // Row numbers start at 1 and count entries of the whole log. The Module ID record is the
    // second entry, so it shows 2 although it is the only visible row.
    EXPECT_EQ(filter.headerData(0, Qt::Vertical).toInt(), 2);
    // The filter text is not set again here. Entries 1 and 3 match "module" and entry 2 does not,
    // so the second visible row must carry number 3.
    model.set_log(qbytes(concat({record(0, 4, 11, hex("01 00 00 00")), record(0, 0, 50),
                                 record(0, 4, 11, hex("02 00 00 00"))})));
    ASSERT_EQ(filter.rowCount(), 2);
    EXPECT_EQ(filter.headerData(1, Qt::Vertical).toInt(), 3);
    EXPECT_EQ(filter.data(filter.index(1, 2)).toString(), "Module ID : 0x00000002(2)");
}

// ---- CSV

TEST(LogCsv, QuotesMultiLineCellsAndFollowsTheFilter) {
    LogTableModel model;
    model.set_log(qbytes(concat({record(0, 4, 12, hex("03 00 00 00")), record(0, 0, 50)})));
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    ASSERT_TRUE(tandrel::app::write_csv(out, model));
    // Rows end in CR LF, but the line break inside the detail cell stays a bare LF. That cell is
    // quoted so a reader does not take its second line for a new row.
    EXPECT_EQ(out.data().toStdString(),
              "Timestamp,Log Code,Detail\r\n"
              "1970-01-01 00:00:00 UTC,Reset reason,\"Reset reason : 0x00000003(3)\n"
              "Software reset\"\r\n"
              "1970-01-01 00:00:00 UTC,None,None\r\n");

    // write_csv writes the rows of the model it is given, so passing the filter exports just the
    // visible ones, with the header row still first.
    LogFilterModel filter;
    filter.setSourceModel(&model);
    filter.set_filter_text("none");
    QBuffer filtered;
    filtered.open(QIODevice::WriteOnly);
    ASSERT_TRUE(tandrel::app::write_csv(filtered, filter));
    EXPECT_EQ(filtered.data().toStdString(),
              "Timestamp,Log Code,Detail\r\n1970-01-01 00:00:00 UTC,None,None\r\n");
}

TEST(LogCsv, DoublesQuotesAndQuotesCommas) {
    // A plain item model allows cell texts chosen freely, here a comma and quotes.
    QStandardItemModel model(1, 3);
    model.setHorizontalHeaderLabels({"a", "b", "c"});
    model.setItem(0, 0, new QStandardItem("x,y"));
    model.setItem(0, 1, new QStandardItem("say \"hi\""));
    model.setItem(0, 2, new QStandardItem("plain"));
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    ASSERT_TRUE(tandrel::app::write_csv(out, model));
    // A quote inside a cell is written twice and the cell is wrapped in quotes, while a cell
    // without special characters stays bare.
    EXPECT_EQ(out.data().toStdString(), "a,b,c\r\n\"x,y\",\"say \"\"hi\"\"\",plain\r\n");
}

// ---- log files

class LogFiles : public ::testing::Test {
  protected:
    // A fatal failure in SetUp makes the framework skip the test body, so no test goes on without
    // its folder.
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    QString path(const char* name) const { return dir.filePath(name); }
    // Each test gets a fresh fixture and so its own folder, which is deleted with its content when
    // the fixture is destroyed.
    QTemporaryDir dir;
};

TEST_F(LogFiles, ReadsRegularFilesWhole) {
    const QByteArray bytes = qbytes(varied_log());
    write_all(path("log.bin"), bytes);
    const auto read = tandrel::app::read_log_file(path("log.bin"));
    ASSERT_TRUE(read.ok()) << read.error.toStdString();
    EXPECT_EQ(read.bytes, bytes);

    // An empty file is a successful read with no bytes; ok() tells it from a failure, not the
    // size.
    write_all(path("empty.bin"), {});
    const auto empty = tandrel::app::read_log_file(path("empty.bin"));
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty.bytes.isEmpty());
}

TEST_F(LogFiles, RefusesWhatIsNotARegularFileWithoutBlocking) {
    // Nobody writes to this pipe, so an ordinary blocking open for reading would hang the test.
    // /dev/zero would open at once but never end.
    ASSERT_EQ(::mkfifo(path("fifo").toLocal8Bit().constData(), 0600), 0);
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder"));
    for (const QString& p : {path("fifo"), path("folder"), QString("/dev/zero")}) {
        const auto read = tandrel::app::read_log_file(p);
        EXPECT_FALSE(read.ok()) << p.toStdString();
        EXPECT_TRUE(read.error.contains("not a regular file")) << read.error.toStdString();
    }
}

TEST_F(LogFiles, RefusesFilesAboveTheCapAndReportsMissingOnes) {
    // The cap itself is allowed: 10 bytes pass with a cap of 10, and 11 are refused.
    write_all(path("big.bin"), QByteArray(11, 'x'));
    write_all(path("fits.bin"), QByteArray(10, 'x'));
    const auto big = tandrel::app::read_log_file(path("big.bin"), 10);
    EXPECT_FALSE(big.ok());
    EXPECT_TRUE(big.error.contains("larger than 10 bytes")) << big.error.toStdString();
    EXPECT_TRUE(tandrel::app::read_log_file(path("fits.bin"), 10).ok());

    const auto missing = tandrel::app::read_log_file(path("missing.bin"));
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(tandrel::app::load_failed_message(missing.error),
              "Could not load log file\nNo such file or directory");
}

TEST_F(LogFiles, SaveIsByteExact) {
    QByteArray bytes;
    // All 256 byte values, followed by mixed line endings, show up any text conversion or a stop
    // at a zero byte.
    for (int i = 0; i < 256; ++i) bytes.append(static_cast<char>(i));
    bytes.append("\r\n\n\r\x1a");
    write_all(path("log.bin"), QByteArray(4096, 'o'));  // longer than the new content
    EXPECT_EQ(tandrel::app::save_bytes(path("log.bin"), bytes), std::nullopt);
    EXPECT_EQ(read_all(path("log.bin")), bytes);
}

TEST_F(LogFiles, ExportEqualsTheTextRendering) {
    const Bytes log = varied_log();
    EXPECT_EQ(tandrel::app::export_log_text(path("export.log"), qbytes(log)), std::nullopt);
    EXPECT_EQ(read_all(path("export.log")).toStdString(),
              tandrel::devlog::log_to_string(tandrel::devlog::decode_log(log)));

    // Exporting an empty log counts as success and still writes a file, holding the decoder's text
    // for no entries.
    EXPECT_EQ(tandrel::app::export_log_text(path("none.log"), {}), std::nullopt);
    EXPECT_EQ(read_all(path("none.log")), "No log found");
}

TEST_F(LogFiles, FailedWriteKeepsTheOldFile) {
    // A file-size limit makes the write fail part way, as a full disk would.
    write_all(path("log.bin"), "old content");
    // Writing past the limit raises this signal, which by default ends the process. Ignored, it
    // lets the write return an error instead, so it has to be set before the limit.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit limit = old_limit;
    // Only the soft limit is lowered. The hard one stays as it was, so the process may raise the
    // limit again afterwards.
    limit.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    // 1500 bytes stay in Qt's write buffer until the end, 100000 go out while writing.
    std::vector<std::optional<QString>> saved;
    // Results are only collected here and checked after the limit is restored, because an
    // assertion that returned early would leave the limit in force for the tests that follow.
    for (const qsizetype size : {1500, 100000})
        saved.push_back(tandrel::app::save_bytes(path("log.bin"), QByteArray(size, 'n')));
    saved.push_back(tandrel::app::export_log_text(path("log.bin"), QByteArray(100000, 0)));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);

    for (std::size_t i = 0; i < saved.size(); ++i) {
        ASSERT_TRUE(saved[i].has_value()) << "save " << i << " reported success";
        EXPECT_FALSE(saved[i]->isEmpty());
    }
    // All three attempts aimed at this same file, so its old content proves that none of them
    // replaced or shortened it.
    EXPECT_EQ(read_all(path("log.bin")), "old content");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"log.bin"})
        << "no temporary file may stay behind";
}

TEST_F(LogFiles, SaveIntoMissingFolderFails) {
    const auto error = tandrel::app::save_bytes(path("no/such/folder/log.bin"), "x");
    // Must be fatal, since the next line reads through the optional.
    ASSERT_TRUE(error.has_value());
    EXPECT_FALSE(error->isEmpty());
}

TEST(SaveMessages, UseTheBaseName) {
    EXPECT_EQ(tandrel::app::saved_message("/tmp/a/log.bin"), "log.bin saved successfully");
    EXPECT_EQ(tandrel::app::save_failed_message("/tmp/a/log.bin", "Disk full"),
              "Saving log.bin failed:\nDisk full");
}

}  // namespace
