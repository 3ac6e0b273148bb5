#pragma once
// Sizing of the device log table: columns to their contents with Detail stretching, rows to their
// contents, only ever for the rows on screen.
#include <QObject>

class QTableView;

namespace tandrel::app {

// Columns to their contents (sampling a bounded number of rows), then Detail stretches.
void fit_log_columns(QTableView& view);

// Keeps the rows on screen as tall as their contents. Sizing all rows of a million-entry log at
// once would decode every record and stall the window; rows are sized as they scroll into view
// instead, which the table's per-row scrolling makes seamless.
class LogRowFitter : public QObject {
    Q_OBJECT

  public:
    // The view must have its model already; the fitter follows resets of it.
    explicit LogRowFitter(QTableView* view);

  public slots:
    void fit();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QTableView* _view;
    // Kept apart from the view: events reach the filter while the view is being destroyed,
    // when calling its members is no longer allowed.
    QObject* _viewport;
};

}  // namespace tandrel::app
