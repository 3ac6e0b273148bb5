#pragma once
// The History tab: the runs of this bench or of the line's server, filtered by unit, date range,
// result and station; a run's details; the filtered runs exported as CSV; and whether runs are
// waiting for the server.
#include "app/history/history_model.h"
#include "history/history_store.h"

#include <atomic>

#include <QWidget>

#include <memory>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressDialog;
class QTableView;
class QThread;

namespace tandrel::history {
class HistoryPusher;
}

namespace tandrel::app {

class HistoryReader;

class HistoryTab : public QWidget {
    Q_OBJECT
  public:
    // `local_path` empty: the default file. A configured server is read when it answers, and
    // runs waiting here are pushed to it in the background. Every read happens on a thread of
    // the tab's own: the window never waits for the server or a locked file.
    explicit HistoryTab(QWidget* parent = nullptr, QString local_path = {});
    ~HistoryTab() override;

    history::RunFilter filter() const;
    HistoryRunModel* model() const { return _model; }
    QLabel* status_label() const { return _status; }
    HistoryReader* reader() const { return _reader; }

  public slots:
    // Reads the first page again (after a run was recorded, or a filter changed); the table
    // shows it when it comes (pages_read).
    void refresh();
    // Writes the filtered runs in the background behind a progress dialog that can cancel it;
    // export_finished says how it ended.
    void export_csv(const QString& path = {});
    // Cancels an export under way (as the dialog's Cancel button does).
    void cancel_export();
    // From the background push: empty text when nothing waits.
    void show_push_status(const QString& text, qint64 waiting);

  signals:
    // A page of runs reached the table (or could not be read).
    void pages_read();
    // count: runs written; -1 when cancelled (nothing written). problem: empty on success.
    void export_finished(qint64 count, const QString& problem);

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void start_pusher();
    void read_more(const history::PageCursor& after);
    void show_details();
    void show_run(const history::Run& run);

    QString _local_path;
    HistoryReader* _reader;
    quint64 _generation = 0;  // of the listing shown; answers to older ones are dropped
    quint64 _details_asked = 0;
    std::shared_ptr<std::atomic<bool>> _export_cancel;
    QProgressDialog* _export_progress = nullptr;
    HistoryRunModel* _model;
    QLineEdit* _unit;
    QCheckBox* _use_dates;
    QDateEdit* _from;
    QDateEdit* _to;
    QComboBox* _result;
    QLineEdit* _station;
    QTableView* _table;
    QPlainTextEdit* _details;
    QLabel* _source;
    QLabel* _status;
    QThread* _push_thread = nullptr;
    history::HistoryPusher* _pusher = nullptr;
};

}  // namespace tandrel::app
