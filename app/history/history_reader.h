#pragma once
// The History tab's reads on a thread of their own: the window never waits for the line's server
// (which may not answer for a while) or for a history file another program holds. Each job gets
// the store opened in that thread (Qt SQL connections belong to the thread that made them) and
// hands its result back to the window itself.
#include "history/history_store.h"

#include <QObject>
#include <QString>
#include <QThread>

#include <functional>
#include <memory>
#include <mutex>

namespace tandrel::app {

class HistoryReader : public QObject {
    Q_OBJECT
  public:
    // The store: the configured server when it answers, else the file at `local_path`.
    explicit HistoryReader(QString local_path, QObject* parent = nullptr);
    // Cuts a server call in hand short, then lets the thread end.
    ~HistoryReader() override;

    using Job = std::function<void(history::HistoryStore* store)>;
    // Runs `job` in the reader's thread, after the jobs before it; `store` is nullptr when no
    // history could be opened (opened() said why).
    void post(Job job);

  signals:
    // From the reader's thread each time it opens a store: what is shown, and what went wrong
    // (empty when nothing).
    void opened(const QString& source, const QString& problem);

  private:
    void open_store();

    QString _local_path;
    QThread _thread;
    QObject* _worker;
    std::mutex _store_mutex;  // the store is made and dropped under it, cut short under it
    std::unique_ptr<history::HistoryStore> _store;
    bool _tried_server = false;
};

}  // namespace tandrel::app
