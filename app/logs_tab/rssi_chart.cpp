/*
 * Draws RSSI samples with a line of statistics, using a drawing module loaded at run time. The
 * first chart built looks for that module, and each chart then either gets a plot from its factory
 * or shows the reason as text in the same place. set_samples is the entry for data: it keeps the
 * values and times for the hover tips, passes points and axis ranges to the plot, and refreshes
 * the statistics, which work without a plot too.
 */
#include "app/logs_tab/rssi_chart.h"

#include <QCoreApplication>
#include <QCursor>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QLabel>
#include <QList>
#include <QPointF>
#include <QSaveFile>
#include <QStringList>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/logs_tab/log_files.h"
#include "app/logs_tab/rssi_plot.h"
#include "app/logs_tab/rssi_scan.h"
#include "tools/device/dynamic_library.h"

namespace tandrel::app {

namespace {

// Markers help with a few samples and only clutter thousands.
constexpr qsizetype MAX_MARKED_POINTS = 200;
constexpr int Y_MARGIN_DBM = 5;

// A null make means that no module could be used, and error then holds the reason.
struct PlotModule {
    RssiPlotFactory make = nullptr;
    QString error;
};

// Loaded once, by the first chart, and kept for the process's life.
const PlotModule& plot_module() {
    // The outcome is kept whether it is good or bad: after a failure, a module put in place later
    // is not noticed until the process restarts.
    static const PlotModule module = [] {
        PlotModule loaded;
        QStringList failures;
        for (const QString& path : rssi_plot_module_paths()) {
            // Absent files are skipped without a message, so the error names real load failures
            // when there are any and reports a missing module only when no candidate existed.
            if (!QFileInfo::exists(path)) continue;
            namespace dynlib = tandrel::device::dynlib;
            void* handle = dynlib::open_library(QFile::encodeName(path).toStdString());
            if (!handle) {
                failures << QString::fromLocal8Bit(dynlib::load_error());
                continue;
            }
            loaded.make =
                reinterpret_cast<RssiPlotFactory>(dynlib::find_symbol(handle, RSSI_PLOT_FACTORY));
            if (loaded.make) return loaded;
            failures << path + QStringLiteral(" has no ") + QLatin1String(RSSI_PLOT_FACTORY);
        }
        loaded.error = failures.isEmpty() ? QStringLiteral("the chart module %1 is missing")
                                                .arg(rssi_plot_module_paths().constFirst())
                                          : failures.join(QStringLiteral("; "));
        return loaded;
    }();
    return module;
}

}  // namespace

QStringList rssi_plot_module_paths() {
    // A rig (or a test) may point at another build of the module.
    const QString chosen = qEnvironmentVariable("TANDREL_RSSI_PLOT_MODULE");
    if (!chosen.isEmpty()) return {chosen};
    QStringList paths;
    // applicationDirPath() needs an application object; without one, only the build tree path is
    // offered. The list is therefore never empty, which constFirst() in plot_module relies on.
    if (QCoreApplication::instance()) {
        paths << QCoreApplication::applicationDirPath() +
                     QStringLiteral("/../" TANDREL_RSSI_PLOT_INSTALLED);
    }
    paths << QStringLiteral(TANDREL_RSSI_PLOT_BUILT);
    return paths;
}

QString rssi_stats_text(const std::vector<std::int32_t>& values) {
    const auto stats = rssi_stats(values);
    if (!stats) return QStringLiteral("No RSSI data");
    return QStringLiteral("Count: %1   Min: %2 dBm   Median: %3 dBm   Max: %4 dBm")
        .arg(stats->count)
        .arg(stats->min)
        .arg(stats->median)
        .arg(stats->max);
}

RssiChart::RssiChart(QWidget* parent) : QWidget(parent), _stats(new QLabel(this)) {
    const PlotModule& module = plot_module();
    if (module.make) {
        _plot.reset(module.make(this));
        _view = _plot->view();
    } else {
        // The values and their figures still show; only the drawing is missing.
        _plot_error = QStringLiteral("The chart cannot be drawn: ") + module.error;
        auto* note = new QLabel(_plot_error, this);
        note->setObjectName(QStringLiteral("rssiChartError"));
        // The message holds paths and loader text, which QLabel could otherwise take for rich
        // text.
        note->setTextFormat(Qt::PlainText);
        note->setWordWrap(true);
        note->setAlignment(Qt::AlignCenter);
        _view = note;
    }
    _view->setMinimumSize(240, 200);
    _stats->setTextFormat(Qt::PlainText);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_view, 1);
    layout->addWidget(_stats);

    if (_plot) {
        // Samples sit at x = 1, 2, 3 and so on, so rounding x gives the nearest sample number:
        // hovering the line at 2.6 shows sample 3.
        _plot->on_hover([this](const QPointF& point, bool state) {
            if (!state) {
                QToolTip::hideText();
                return;
            }
            QToolTip::showText(QCursor::pos(), sample_tip(static_cast<int>(std::lround(point.x()))),
                               _view);
        });
    }
    set_samples({});
}

// Defined here because the header only forward-declares RssiPlot, and unique_ptr needs the
// complete type to delete it.
RssiChart::~RssiChart() = default;

QLineSeries* RssiChart::series() const {
    return _plot ? _plot->series() : nullptr;
}

void RssiChart::set_samples(const std::vector<std::int32_t>& values,
                            const std::vector<std::optional<std::string>>& times) {
    _values = values;
    _times = times;
    QList<QPointF> points;
    points.reserve(static_cast<qsizetype>(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i)
        points.append(QPointF(static_cast<double>(i + 1), values[i]));
    const auto stats = rssi_stats(values);
    if (_plot) {
        // The x limit stays at 2 for zero or one sample, so the axis keeps some width. The y
        // limits leave a margin around the data but are clamped to RSSI_MIN and RSSI_MAX: values
        // from -97 to -60 ask for -102 to -55. Without samples the full range is used.
        _plot->show_points(points, points.size() <= MAX_MARKED_POINTS,
                           std::max<double>(2, static_cast<double>(values.size())),
                           stats ? std::max(RSSI_MIN, stats->min - Y_MARGIN_DBM) : RSSI_MIN,
                           stats ? std::min(RSSI_MAX, stats->max + Y_MARGIN_DBM) : RSSI_MAX);
    }
    _stats->setText(rssi_stats_text(values));
}

QString RssiChart::stats_text() const {
    return _stats->text();
}

QString RssiChart::sample_tip(int n) const {
    // Testing n < 1 first keeps a negative number from becoming a huge unsigned one. An empty tip
    // makes QToolTip show nothing.
    if (n < 1 || static_cast<std::size_t>(n) > _values.size()) return {};
    const auto i = static_cast<std::size_t>(n - 1);
    QString tip = QStringLiteral("Sample %1: %2 dBm").arg(n).arg(_values[i]);
    // The times may be fewer than the values or lack an entry; the tip then has just its first
    // line.
    if (i < _times.size() && _times[i])
        tip += QLatin1Char('\n') + QString::fromStdString(*_times[i]);
    return tip;
}

// Grabs the view alone, so the statistics line is not in the image. Without a plot it returns the
// load error instead of saving a picture of the message.
std::optional<QString> RssiChart::export_png(const QString& path) {
    if (!_plot) return _plot_error;
    const QImage image = _view->grab().toImage();
    return save_file(path, [&image](QIODevice& out) {
        QImageWriter writer(&out, "png");
        return writer.write(image);
    });
}

}  // namespace tandrel::app
