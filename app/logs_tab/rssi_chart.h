#pragma once
// The RSSI values of a log drawn over the samples, with their count, minimum, median and maximum.
#include <QString>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QChart;
class QChartView;
class QLabel;
class QLineSeries;
class QValueAxis;

namespace tandrel::app {

// "Count: 3   Min: -120 dBm   Median: -90 dBm   Max: -40 dBm", or "No RSSI data".
QString rssi_stats_text(const std::vector<std::int32_t>& values);

class RssiChart : public QWidget {
    Q_OBJECT

  public:
    explicit RssiChart(QWidget* parent = nullptr);

    // Sample n (from 1) is drawn at x = n with its value; `times` (may be empty) gives the
    // event's time shown when hovering over it.
    void set_samples(const std::vector<std::int32_t>& values,
                     const std::vector<std::optional<std::string>>& times = {});

    QLineSeries* series() const { return _series; }
    QString stats_text() const;
    // What hovering sample n (from 1) shows.
    QString sample_tip(int n) const;

    // The chart as a PNG image of its current size; the system's error text on failure.
    std::optional<QString> export_png(const QString& path);

  private:
    QChart* _chart;
    QChartView* _view;
    QLineSeries* _series;
    QValueAxis* _x_axis;
    QValueAxis* _y_axis;
    QLabel* _stats;
    std::vector<std::int32_t> _values;
    std::vector<std::optional<std::string>> _times;
};

}  // namespace tandrel::app
