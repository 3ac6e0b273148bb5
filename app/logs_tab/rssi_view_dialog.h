#pragma once
// Shows the RSSI values found in a device log, as a list and as a chart, and saves them.
#include <QDialog>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Ui {
class RSSIViewDialog;
}

namespace tandrel::app {

class RssiChart;

// The file name proposed for saving the values of a log loaded from `log_filename`: a ".bin"
// suffix becomes ".log", any other name gets ".log" added, so the raw log itself is never
// proposed. None when the log came from the module only.
std::optional<QString> rssi_default_filename(const std::optional<QString>& log_filename);

struct RssiScan;
// Says that a scan found more values than are shown.
QString rssi_truncation_note(const RssiScan& scan);

class RSSIViewDialog : public QDialog {
    Q_OBJECT

  public:
    explicit RSSIViewDialog(QWidget* parent = nullptr, std::vector<std::int32_t> values = {},
                            std::optional<QString> log_filename = std::nullopt,
                            std::vector<std::optional<std::string>> sample_times = {});
    ~RSSIViewDialog() override;

    // Shows the values: one per line in the text area (left empty, with its placeholder, for
    // none) and on the chart.
    void load_rssi_values(std::vector<std::int32_t> values,
                          std::vector<std::optional<std::string>> sample_times = {});

    // A line above the values, e.g. that only some of them are shown.
    void show_note(const QString& text);

    // Writes rssi_text to `path` and reports the outcome in a message box.
    void save_to(const QString& path);
    // Writes the chart as PNG to `path` and reports the outcome in a message box.
    void export_chart_to(const QString& path);

    RssiChart* chart() const { return _chart; }

    std::vector<std::int32_t> rssi_values;
    QString rssi_text;
    std::optional<QString> default_filename;

  public slots:
    void save_file();
    void export_chart();

  private:
    std::unique_ptr<Ui::RSSIViewDialog> _ui;
    RssiChart* _chart;
};

}  // namespace tandrel::app
