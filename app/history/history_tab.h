#pragma once
// The History tab: the runs of this bench or of the line's server, filtered by unit, date range,
// result and station; a run's details; the filtered runs exported as CSV; and whether runs are
// waiting for the server.
#include "app/history/history_model.h"
#include "history/history_store.h"

#include <QWidget>

#include <memory>

class QCheckBox;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QTableView;
class QThread;

namespace tandrel::history {
class HistoryPusher;
}

namespace tandrel::app {

class HistoryTab : public QWidget {
    Q_OBJECT
  public:
    // `local_path` empty: the default file. A configured server is read when it answers, and
    // runs waiting here are pushed to it in the background.
    explicit HistoryTab(QWidget* parent = nullptr, QString local_path = {});
    ~HistoryTab() override;

    history::RunFilter filter() const;
    HistoryRunModel* model() const { return _model; }
    QLabel* status_label() const { return _status; }

  public slots:
    // Reads the first page again (after a run was recorded, or a filter changed).
    void refresh();
    void export_csv(const QString& path = {});
    // From the background push: empty text when nothing waits.
    void show_push_status(const QString& text, qint64 waiting);

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void open_store();
    void show_details();

    QString _local_path;
    std::unique_ptr<history::HistoryStore> _store;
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
