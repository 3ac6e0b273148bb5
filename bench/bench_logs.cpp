// The Device Logs table with a 16 MiB log of about a million entries: time from the bytes to a
// painted table (the goal is under a second), the cost of decoding every entry up front for
// comparison, frame times while scrolling, and a filter over all rows. Run it offscreen:
//   QT_QPA_PLATFORM=offscreen build/bench/bench_logs
#include <QApplication>
#include <QHeaderView>
#include <QScrollBar>
#include <QTableView>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/logs_tab/log_filter_model.h"
#include "app/logs_tab/log_table_model.h"
#include "app/logs_tab/log_table_view.h"
#include "app/logs_tab/rssi_scan.h"
#include "tools/devlog/log_decoder.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t LOG_SIZE = 16u << 20;
constexpr int SCROLL_FRAMES = 300;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void put_le(QByteArray& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.append(static_cast<char>(value >> 8 * i));
}

// Mostly short records, as a module writes them: IDs, reset reasons, RSSI-carrying user events,
// time-stamp-only markers, now and then a multi-line state dump.
QByteArray make_log() {
    std::mt19937 random(2024);
    QByteArray log;
    log.reserve(static_cast<qsizetype>(LOG_SIZE) + 64);
    std::uint32_t time = 1700000000;
    while (static_cast<std::size_t>(log.size()) < LOG_SIZE - 64) {
        time += random() % 60;
        put_le(log, time, 4);
        const unsigned pick = random() % 100;
        if (pick < 35) {  // time stamp only
            put_le(log, 0, 2);
            put_le(log, 50, 2);
        } else if (pick < 60) {  // Module ID
            put_le(log, 4, 2);
            put_le(log, 11, 2);
            put_le(log, random(), 4);
        } else if (pick < 85) {  // user event with an RSSI value
            put_le(log, 4, 2);
            put_le(log, 130, 2);
            put_le(log, static_cast<std::uint32_t>(-40 - static_cast<int>(random() % 100)), 4);
        } else if (pick < 99) {  // reset reason
            put_le(log, 4, 2);
            put_le(log, 12, 2);
            put_le(log, random() % 11, 4);
        } else {  // periodic states dump, 11 lines of detail
            put_le(log, 44, 2);
            put_le(log, 13, 2);
            for (int i = 0; i < 11; ++i) put_le(log, random() % 1000, 4);
        }
    }
    return log;
}

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

std::span<const std::uint8_t> span_of(const QByteArray& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.constData()),
            static_cast<std::size_t>(bytes.size())};
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QByteArray log = make_log();

    // Decoding every entry up front, as a table of per-cell items would need.
    long rss_before = rss_kib();
    auto start = Clock::now();
    auto entries = tandrel::devlog::decode_log(span_of(log));
    const double eager_ms = ms_since(start);
    const long eager_kib = rss_kib() - rss_before;
    const std::size_t entry_count = entries.size();
    entries = {};
    entries.shrink_to_fit();

    // Bytes to a painted table.
    QTableView view;
    view.resize(1200, 700);
    tandrel::app::LogTableModel model;
    tandrel::app::LogFilterModel filter;
    filter.setSourceModel(&model);
    view.setModel(&filter);
    tandrel::app::LogRowFitter fitter(&view);
    view.show();
    QApplication::processEvents();

    rss_before = rss_kib();
    start = Clock::now();
    model.set_log(log);
    const double index_ms = ms_since(start);
    tandrel::app::fit_log_columns(view);
    fitter.fit();
    view.viewport()->repaint();
    const double usable_ms = ms_since(start);
    const long table_kib = rss_kib() - rss_before;

    // Scrolling: page steps across the whole log, each repainted, plus jumps to random rows.
    std::vector<double> frames;
    QScrollBar* bar = view.verticalScrollBar();
    std::mt19937 random(1);
    for (int i = 0; i < SCROLL_FRAMES; ++i) {
        const auto frame_start = Clock::now();
        if (i % 2 == 0) {
            bar->setValue(
                static_cast<int>(static_cast<long long>(bar->maximum()) * i / SCROLL_FRAMES));
        } else {
            bar->setValue(bar->value() + bar->pageStep());
        }
        view.viewport()->repaint();
        frames.push_back(ms_since(frame_start));
    }
    std::sort(frames.begin(), frames.end());

    start = Clock::now();
    filter.set_filter_text(QStringLiteral("Software watchdog"));
    view.viewport()->repaint();
    const double filter_ms = ms_since(start);
    const int filtered_rows = filter.rowCount();
    start = Clock::now();
    filter.set_filter_text(QString());
    view.viewport()->repaint();
    const double unfilter_ms = ms_since(start);

    start = Clock::now();
    const auto rssi = tandrel::app::scan_rssi(span_of(log));
    const double rssi_ms = ms_since(start);

    fmt::print("log: {:.1f} MiB, {} entries\n", log.size() / 1048576.0, entry_count);
    fmt::print("bytes to usable table: {:.1f} ms (header walk {:.1f} ms), +{} MiB\n", usable_ms,
               index_ms, table_kib / 1024);
    fmt::print("for comparison, decoding every entry up front: {:.1f} ms, +{} MiB\n", eager_ms,
               eager_kib / 1024);
    fmt::print("scrolling, {} frames: median {:.2f} ms, 95th {:.2f} ms, worst {:.2f} ms\n",
               frames.size(), frames[frames.size() / 2], frames[frames.size() * 95 / 100],
               frames.back());
    fmt::print("filter over all rows: {:.0f} ms ({} rows match), clearing it: {:.0f} ms\n",
               filter_ms, filtered_rows, unfilter_ms);
    fmt::print("RSSI scan: {:.1f} ms, {} values\n", rssi_ms, rssi.size());
    return usable_ms < 1000 ? 0 : 1;
}
