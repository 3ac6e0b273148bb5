// The RSSI plot module: everything of the chart that needs Qt Charts.
#include "app/logs_tab/rssi_plot.h"

#include <QChart>
#include <QChartView>
#include <QLineSeries>
#include <QValueAxis>

#include "app/logs_tab/rssi_scan.h"

namespace tandrel::app {

namespace {

// Drives one line series with two value axes. Ownership runs in a chain: the chart takes the
// series and the axes, the view takes the chart, and the parent takes the view. The raw pointers
// here own nothing, so they stay valid for as long as the view lives, and deleting this object
// frees no widget.
class ChartsPlot final : public RssiPlot {
  public:
    explicit ChartsPlot(QWidget* parent)
        : _chart(new QChart),
          _series(new QLineSeries),
          _x_axis(new QValueAxis),
          _y_axis(new QValueAxis) {
        _chart->legend()->hide();
        _chart->addSeries(_series);
        _x_axis->setTitleText(QStringLiteral("Sample"));
        _x_axis->setLabelFormat(QStringLiteral("%d"));
        _y_axis->setTitleText(QStringLiteral("RSSI (dBm)"));
        _y_axis->setLabelFormat(QStringLiteral("%d"));
        // Lines every 10 dB from the range's floor, whatever range the values span.
        _y_axis->setTickType(QValueAxis::TicksDynamic);
        // Ticks count from RSSI_MIN, so a range of -97 to -58 gets lines at -90, -80, -70 and -60.
        _y_axis->setTickAnchor(RSSI_MIN);
        _y_axis->setTickInterval(10);
        _chart->addAxis(_x_axis, Qt::AlignBottom);
        _chart->addAxis(_y_axis, Qt::AlignLeft);
        // An axis can be attached only after both it and the series belong to the same chart.
        _series->attachAxis(_x_axis);
        _series->attachAxis(_y_axis);
        _view = new QChartView(_chart, parent);  // takes ownership of the chart
        _view->setRenderHint(QPainter::Antialiasing);
    }

    QWidget* view() override { return _view; }
    QLineSeries* series() override { return _series; }

    void show_points(const QList<QPointF>& points, bool marked, double x_max, double y_min,
                     double y_max) override {
        // Swaps the whole list in one step, so the chart updates once instead of once for each
        // point.
        _series->replace(points);
        _series->setPointsVisible(marked);
        _x_axis->setRange(1, x_max);
        _y_axis->setRange(y_min, y_max);
    }

    void on_hover(std::function<void(const QPointF&, bool)> hovered) override {
        // The view is the context object: the connection ends with it, and the callback is not
        // called after that.
        QObject::connect(_series, &QLineSeries::hovered, _view, std::move(hovered));
    }

  private:
    QChart* _chart;
    QLineSeries* _series;
    QValueAxis* _x_axis;
    QValueAxis* _y_axis;
    QChartView* _view;
};

}  // namespace

}  // namespace tandrel::app

extern "C" __attribute__((visibility("default"))) tandrel::app::RssiPlot* tandrel_make_rssi_plot(
    QWidget* parent) {
    return new tandrel::app::ChartsPlot(parent);
}
