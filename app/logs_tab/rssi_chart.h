#pragma once
// The RSSI values of a log drawn over the samples, with their count, minimum, median and maximum.
// The drawing itself is Qt Charts', in the plot module (rssi_plot.h) loaded by the first chart.
#include <QString>
#include <QWidget>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QLineSeries;

namespace tandrel::app {

// "Count: 3   Min: -120 dBm   Median: -90 dBm   Max: -40 dBm", or "No RSSI data".
QString rssi_stats_text(const std::vector<std::int32_t>& values);

class RssiPlot;

// Where the plot module is looked for: $TANDREL_RSSI_PLOT_MODULE alone when set; else beside the
// installed window, then in the build tree.
QStringList rssi_plot_module_paths();

class RssiChart : public QWidget {
    Q_OBJECT

  public:
    explicit RssiChart(QWidget* parent = nullptr);
    ~RssiChart() override;

    // Sample n (from 1) is drawn at x = n with its value; `times` (may be empty) gives the
    // event's time shown when hovering over it.
    void set_samples(const std::vector<std::int32_t>& values,
                     const std::vector<std::optional<std::string>>& times = {});

    // None when the plot module could not be loaded (the chart says why in its place).
    QLineSeries* series() const;
    QString stats_text() const;
    // What hovering sample n (from 1) shows.
    QString sample_tip(int n) const;

    // The chart as a PNG image of its current size; the system's error text on failure.
    std::optional<QString> export_png(const QString& path);

  private:
    std::unique_ptr<RssiPlot> _plot;
    // The plot's view, or the text saying why there is none.
    QWidget* _view;
    QString _plot_error;
    QLabel* _stats;
    std::vector<std::int32_t> _values;
    std::vector<std::optional<std::string>> _times;
};

}  // namespace tandrel::app
