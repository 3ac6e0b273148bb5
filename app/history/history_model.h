#pragma once
// The runs of the History tab: a page of the query at a time, more as the view scrolls, never
// every row. The model reads nothing itself: it asks for the next page (more_wanted) and is given
// pages, so the reading can happen away from the window's thread.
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

    // The first page of a new listing (replaces what was shown); `more` when a page may follow.
    void reset_runs(std::vector<history::RunSummary> runs, bool more);
    // The page asked for by more_wanted.
    void append_runs(const std::vector<history::RunSummary>& runs, bool more);
    // A page could not be read: nothing more is asked for until the next listing.
    void stop_fetching();
    const history::RunSummary& run_at(int row) const { return _runs.at(size_t(row)); }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

  signals:
    // The view wants the page after `after`; answered by append_runs.
    void more_wanted(const history::PageCursor& after);

  private:
    std::vector<history::RunSummary> _runs;
    bool _more = false;
    bool _asked = false;  // a page is on its way
};

}  // namespace tandrel::app
