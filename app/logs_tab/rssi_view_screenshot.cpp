// Renders the RSSI view of a synthetic log whose signal fades, for the README:
//   QT_QPA_PLATFORM=offscreen build/app/rssi_view_screenshot docs/rssi-view.png
#include <QApplication>
#include <QByteArray>
#include <QImage>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>

#include "app/logs_tab/rssi_scan.h"
#include "app/logs_tab/rssi_view_dialog.h"

namespace {

// Appends the low `width` bytes of the value, lowest first: 130 with width 2 gives 82 00. The
// width may be 8 at most, as a larger shift of a 64-bit value is undefined.
void put_le(QByteArray& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.append(static_cast<char>(value >> 8 * i));
}

// One user event a minute carrying the RSSI, with module IDs now and then.
QByteArray fading_log() {
    // The fixed seed makes the noise repeat from run to run, so the picture stays the same with
    // the same standard library.
    std::mt19937 random(3);
    std::normal_distribution<double> noise(0, 4);
    QByteArray log;
    for (int i = 0; i < 240; ++i) {
        put_le(log, 1700000000u + 60u * static_cast<unsigned>(i), 4);
        put_le(log, 4, 2);
        put_le(log, 130, 2);
        // Without noise the level falls from -62 at i = 0 to -92 at i = 180, then drops by a
        // further 12 to about -104 at i = 181 and ends near -114.
        const double level = -62 - 40.0 * i / 240 - (i > 180 ? 12 : 0) + noise(random);
        // The cast to unsigned keeps the bits of the negative number: -62 is stored as C2 FF FF
        // FF, which the scan reads back as -62.
        put_le(log, static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(level))), 4);
    }
    return log;
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QString out =
        argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("rssi-view.png");
    const QByteArray log = fading_log();
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(log.data()),
                                              static_cast<std::size_t>(log.size()));
    const auto samples = tandrel::app::scan_rssi_samples(bytes);
    std::vector<std::int32_t> values;
    for (const auto& s : samples) values.push_back(s.value);
    tandrel::app::RSSIViewDialog dialog(nullptr, values, QStringLiteral("/data/unit-0a1b/log.bin"),
                                        tandrel::app::rssi_sample_times(bytes, samples));
    dialog.resize(900, 591);
    dialog.show();
    // Handles the events that show() has queued before the dialog is grabbed.
    QApplication::processEvents();
    return dialog.grab().toImage().save(out, "png") ? 0 : 1;
}
