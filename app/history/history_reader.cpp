/*
 * Runs history jobs one after another on a worker thread and gives each the store opened there.
 * post() queues a job on _worker, the first job opens the store, and opened() is emitted before
 * that job runs, so the window learns the source ahead of the first answer. The store is made,
 * used and dropped in the worker thread; the mutex guards the pointer because the destructor
 * reaches for it from outside.
 */
#include "app/history/history_reader.h"

#include "history/history_error.h"
#include "history/history_sync.h"

#include <QFile>

namespace tandrel::app {

HistoryReader::HistoryReader(QString local_path, QObject* parent)
    : QObject(parent), _local_path(std::move(local_path)), _worker(new QObject) {
    // Qt refuses to move an object that has a parent, so _worker has none and is deleted by hand
    // once the thread has ended.
    _worker->moveToThread(&_thread);
    _thread.setObjectName("history reader");
    _thread.start();
}

HistoryReader::~HistoryReader() {
    {
        std::lock_guard lock(_store_mutex);
        if (_store) _store->cut_short();
    }
    // The store goes in the thread it was made in, after the job in hand (cut short above).
    QMetaObject::invokeMethod(
        _worker,
        [this] {
            std::lock_guard lock(_store_mutex);
            _store.reset();
        },
        Qt::BlockingQueuedConnection);
    _thread.quit();
    _thread.wait();
    delete _worker;
}

void HistoryReader::post(Job job) {
    QMetaObject::invokeMethod(_worker, [this, job = std::move(job)] {
        // If nothing could be opened _store stays null, so the next job tries again and opened()
        // is emitted again.
        if (!_store) open_store();
        job(_store.get());
    });
}

void HistoryReader::open_store() {
    QString problem;
    std::unique_ptr<history::HistoryStore> store;
    std::optional<history::ServerAddress> server;
    try {
        server = history::configured_server();
    } catch (const history::HistoryError& error) {
        problem = QString::fromStdString(error.what());
    }
    // The server once: after that this computer's runs, until the tab is opened again.
    if (server && !_tried_server) {
        // Set before the attempt, so that a failed one counts too.
        _tried_server = true;
        try {
            store = history::HistoryStore::open_server(*server);
        } catch (const history::HistoryError& error) {
            problem = QString::fromStdString(error.what());
        }
    }
    if (!store) {
        try {
            store = history::HistoryStore::open_local(_local_path);
        } catch (const history::HistoryError& error) {
            // Replaces a server problem noted earlier; when the local file opens, the server's
            // problem is kept and reported.
            problem = QString::fromStdString(error.what());
        }
    }
    // Runs kept beside the file while it was locked or damaged show from now on, not only after
    // the next run.
    try {
        std::unique_ptr<history::HistoryStore> own;
        // An open local store is reused. Otherwise the file is opened just for this block, and
        // only when unsaved runs exist.
        history::HistoryStore* local =
            store && store->kind() == history::HistoryStore::Kind::Local ? store.get() : nullptr;
        if (!local && QFile::exists(history::unsaved_runs_path(_local_path))) {
            own = history::HistoryStore::open_local(_local_path);
            local = own.get();
        }
        if (local) {
            const QString said =
                history::take_in_unsaved_runs(*local, _local_path, server.has_value());
            if (!said.isEmpty() && problem.isEmpty()) problem = said;
        }
    } catch (const history::HistoryError& error) {
        if (problem.isEmpty()) problem = QString::fromStdString(error.what());
    }
    QString source = "No history to show";
    if (store)
        source = store->kind() == history::HistoryStore::Kind::Server
                     ? "Runs of the line's server " + store->location()
                     : "Runs of this computer (" + _local_path + ")";
    {
        std::lock_guard lock(_store_mutex);
        _store = std::move(store);
    }
    emit opened(source, problem);
}

}  // namespace tandrel::app
