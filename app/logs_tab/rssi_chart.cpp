/*
 * Draws a list of RSSI values as a line over their sample numbers, with a line of figures below
 * it, a tooltip for a hovered sample and a PNG export. The constructor builds the axes and the
 * layout once; set_samples then replaces the points, both axis ranges and the figures, and keeps
 * copies of the values and times. The hover handler reads those copies through sample_tip, so the
 * points drawn and the copies have to change together.
 */
#include "app/logs_tab/rssi_chart.h"

#include <QChart>
#include <QChartView>
#include <QCursor>
#include <QImageWriter>
#include <QLabel>
#include <QLineSeries>
#include <QList>
#include <QPointF>
#include <QSaveFile>
#include <QToolTip>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>
#include <cmath>

#include "app/logs_tab/log_files.h"
#include "app/logs_tab/rssi_scan.h"

namespace tandrel::app {

namespace {

// Markers help with a few samples and only clutter thousands.
constexpr qsizetype MAX_MARKED_POINTS = 200;
constexpr int Y_MARGIN_DBM = 5;

}  // namespace

QString rssi_stats_text(const std::vector<std::int32_t>& values) {
    const auto stats = rssi_stats(values);
    if (!stats) return QStringLiteral("No RSSI data");
    return QStringLiteral("Count: %1   Min: %2 dBm   Median: %3 dBm   Max: %4 dBm")
        .arg(stats->count)
        .arg(stats->min)
        .arg(stats->median)
        .arg(stats->max);
}

RssiChart::RssiChart(QWidget* parent)
    : QWidget(parent),
      _chart(new QChart),
      _series(new QLineSeries),
      _x_axis(new QValueAxis),
      _y_axis(new QValueAxis),
      _stats(new QLabel(this)) {
    _chart->legend()->hide();
    _chart->addSeries(_series);
    _x_axis->setTitleText(QStringLiteral("Sample"));
    _x_axis->setLabelFormat(QStringLiteral("%d"));
    _y_axis->setTitleText(QStringLiteral("RSSI (dBm)"));
    _y_axis->setLabelFormat(QStringLiteral("%d"));
    // Lines every 10 dB from the range's floor, whatever range the values span.
    _y_axis->setTickType(QValueAxis::TicksDynamic);
    _y_axis->setTickAnchor(RSSI_MIN);
    _y_axis->setTickInterval(10);
    _chart->addAxis(_x_axis, Qt::AlignBottom);
    _chart->addAxis(_y_axis, Qt::AlignLeft);
    // The series and both axes must already belong to the chart when they are attached, so
    // addSeries and addAxis come first.
    _series->attachAxis(_x_axis);
    _series->attachAxis(_y_axis);

    _view = new QChartView(_chart, this);  // takes ownership of the chart
    _view->setRenderHint(QPainter::Antialiasing);
    _view->setMinimumSize(240, 200);
    _stats->setTextFormat(Qt::PlainText);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_view, 1);
    layout->addWidget(_stats);

    connect(_series, &QLineSeries::hovered, this, [this](const QPointF& point, bool state) {
        if (!state) {
            QToolTip::hideText();
            return;
        }
        // The pointer can be on the line between two samples, so x is rounded to the nearest one:
        // 3.4 shows sample 3.
        QToolTip::showText(QCursor::pos(), sample_tip(static_cast<int>(std::lround(point.x()))),
                           _view);
    });
    // Gives the empty chart its axis ranges and the "No RSSI data" text before any values arrive.
    set_samples({});
}

void RssiChart::set_samples(const std::vector<std::int32_t>& values,
                            const std::vector<std::optional<std::string>>& times) {
    _values = values;
    _times = times;
    QList<QPointF> points;
    points.reserve(static_cast<qsizetype>(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i)
        points.append(QPointF(static_cast<double>(i + 1), values[i]));
    _series->replace(points);
    _series->setPointsVisible(points.size() <= MAX_MARKED_POINTS);

    const auto stats = rssi_stats(values);
    // The upper end is at least 2, because with no value or a single one the range would otherwise
    // have no width.
    _x_axis->setRange(1, std::max<double>(2, static_cast<double>(values.size())));
    if (stats) {
        // Leaves 5 dB of room around the values without leaving the scanned range: -97 to -60 is
        // drawn on -102 to -55, while a minimum of -148 stops at -150.
        _y_axis->setRange(std::max(RSSI_MIN, stats->min - Y_MARGIN_DBM),
                          std::min(RSSI_MAX, stats->max + Y_MARGIN_DBM));
    } else {
        _y_axis->setRange(RSSI_MIN, RSSI_MAX);
    }
    _stats->setText(rssi_stats_text(values));
}

QString RssiChart::stats_text() const {
    return _stats->text();
}

QString RssiChart::sample_tip(int n) const {
    // n < 1 is tested first, so a zero or negative n never reaches the unsigned cast, where it
    // would turn into a huge number.
    if (n < 1 || static_cast<std::size_t>(n) > _values.size()) return {};
    const auto i = static_cast<std::size_t>(n - 1);
    QString tip = QStringLiteral("Sample %1: %2 dBm").arg(n).arg(_values[i]);
    // The times may be fewer than the values or lack an entry; the tip then holds the value alone.
    if (i < _times.size() && _times[i])
        tip += QLatin1Char('\n') + QString::fromStdString(*_times[i]);
    return tip;
}

std::optional<QString> RssiChart::export_png(const QString& path) {
    const QImage image = _view->grab().toImage();
    return save_file(path, [&image](QIODevice& out) {
        QImageWriter writer(&out, "png");
        return writer.write(image);
    });
}

}  // namespace tandrel::app
