#pragma once
// The runs of the History tab: a page of the query at a time, more as the view scrolls, never
// every row.
#include "history/history_store.h"

#include <QAbstractTableModel>

#include <vector>

namespace tandrel::app {

class HistoryRunModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    enum Column { STARTED, MODULE_ID, REGISTRATION_CODE, RESULT, STATION, SLOT, TOOL, DURATION,
                  ERROR_TEXT, COLUMN_COUNT };
    static constexpr int PAGE = 200;

    explicit HistoryRunModel(QObject* parent = nullptr);

    // Shows the filtered runs of `store` (not owned; nullptr empties the table). Throws
    // history::HistoryError when the first page cannot be read.
    void show(history::HistoryStore* store, const history::RunFilter& filter);
    const history::RunSummary& run_at(int row) const { return _runs.at(size_t(row)); }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

  signals:
    void read_failed(const QString& text);

  private:
    history::HistoryStore* _store = nullptr;
    history::RunFilter _filter;
    std::vector<history::RunSummary> _runs;
    bool _more = false;
};

}  // namespace tandrel::app
