// The window's memory over ten loads of the same 16 MiB log file (Device Logs > Load From File):
// resident memory after the first and after the tenth load. Goal: flat (the tenth within 10 %
// of the first plus 16 MiB for the log itself kept twice at most). Runs offscreen.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>
#include <QApplication>
#include <QElapsedTimer>

#include "app/logs_tab/log_files.h"
#include "app/shell/main_window.h"
#include "tests/support/process_runner.h"

namespace {

// Reads the status file word by word: a key, then either its number or the rest of the line thrown
// away. Gives -1 if the file cannot be read or has no VmRSS line.
long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 10, '\n');
    }
    return -1;
}

// Lowest byte first, whatever the host's byte order: 130 at width 2 becomes 0x82 0x00.
void put_le(std::string& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(value >> 8 * i));
}

// Mostly short records, as a module writes them (the mix of bench_logs).
void write_log(const std::string& path, std::size_t size) {
    // The fixed seed gives the same log on every run, so results can be compared.
    std::mt19937 random(2024);
    std::string log;
    std::uint32_t time = 1700000000;
    // The longest record is 4 + 2 + 2 + 44 = 52 bytes, so one begun below size - 64 still ends
    // within size. The subtraction is unsigned: size must be at least 64.
    while (log.size() < size - 64) {
        time += random() % 60;
        put_le(log, time, 4);
        const unsigned pick = random() % 100;
        if (pick < 35) {
            put_le(log, 0, 2);
            put_le(log, 50, 2);
        } else if (pick < 60) {
            put_le(log, 4, 2);
            put_le(log, 11, 2);
            put_le(log, random(), 4);
        } else if (pick < 85) {
            put_le(log, 4, 2);
            put_le(log, 130, 2);
            // Gives -40 to -139, stored as 32-bit two's complement: -40 is written as D8 FF FF FF.
            put_le(log, static_cast<std::uint32_t>(-40 - static_cast<int>(random() % 100)), 4);
        } else if (pick < 99) {
            put_le(log, 4, 2);
            put_le(log, 12, 2);
            put_le(log, random() % 11, 4);
        } else {
            // The length field must match what follows: 11 values of 4 bytes are 44.
            put_le(log, 44, 2);
            put_le(log, 13, 2);
            for (int i = 0; i < 11; ++i) put_le(log, random() % 1000, 4);
        }
    }
    std::ofstream(path, std::ios::binary)
        .write(log.data(), static_cast<std::streamsize>(log.size()));
}

}  // namespace

int main(int argc, char** argv) {
    tandrel::test::TempDir home;
    // The environment has to be in place before QApplication is built, since Qt chooses its
    // platform plugin there.
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", home.file("config").c_str(), 1);
    setenv("XDG_DATA_HOME", home.file("data").c_str(), 1);
    setenv("XDG_STATE_HOME", home.file("state").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    tandrel::app::MainWindow w;
    w.show();
    const std::string log = home.file("log.bin");
    write_log(log, 16u << 20);

    int loads = 0;
    QObject::connect(&w.logs_tab(), &tandrel::app::LogsTabController::activity, &w,
                     [&](const QString& text) {
                         if (text.startsWith(QStringLiteral("Log loaded from file"))) ++loads;
                     });
    std::vector<long> rss;
    for (int i = 1; i <= 10; ++i) {
        w.logs_tab()._log_loader->load(QString::fromStdString(log));
        QElapsedTimer t;
        t.start();
        // Each load must report its end before the next begins; the event loop runs here because
        // the signal is counted through it.
        while (loads < i && t.elapsed() < 60000)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        if (loads < i) {
            fmt::print(stderr, "load {} did not finish\n", i);
            return 1;
        }
        // Handles events still queued behind the finished load, so that their work is in the
        // reading.
        QApplication::processEvents();
        rss.push_back(rss_kib());
    }
    const double first = rss.front() / 1024.0, last = rss.back() / 1024.0;
    for (std::size_t i = 0; i < rss.size(); ++i)
        fmt::print("  load {:2}: {:6.1f} MB\n", i + 1, rss[i] / 1024.0);
    fmt::print(
        "16 MiB log loaded ten times: {:.1f} MB after the first, {:.1f} MB after the tenth "
        "(x{:.2f}; goal: flat)\n",
        first, last, last / first);
    w.close();
    // With 200 MB after the first load, the tenth may reach 236 MB.
    return last <= first * 1.1 + 16 ? 0 : 1;
}
