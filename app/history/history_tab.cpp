/*
 * Shows a filtered listing of runs, the details of the selected one and a CSV export, without
 * reading the store in the window's thread. Each read copies the filter or run id, posts a job to
 * the reader and sends the result back as a queued call to the tab. Answers carry the counter
 * value they were asked under, and one that no longer matches is dropped. A separate thread pushes
 * local runs to a configured server. The destructor must end both threads while the tab is still
 * whole.
 */
#include "app/history/history_tab.h"

#include "app/history/history_csv.h"
#include "app/history/history_reader.h"
#include "history/history_error.h"
#include "history/history_sync.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QTableView>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

namespace tandrel::app {

namespace {

// Typing in a filter field reads the store again after this pause.
constexpr int FILTER_DELAY_MS = 300;

}  // namespace

// Widgets are built and filled first and connected afterwards, so setting the initial values
// starts no read. The reader comes last because the slots that read the store post to it.
HistoryTab::HistoryTab(QWidget* parent, QString local_path)
    : QWidget(parent),
      _local_path(local_path.isEmpty() ? history::default_local_path() : std::move(local_path)),
      _model(new HistoryRunModel(this)) {
    setObjectName("tabHistory");
    _unit = new QLineEdit(this);
    _unit->setObjectName("historyUnit");
    _unit->setPlaceholderText("Module ID or registration code");
    _unit->setClearButtonEnabled(true);
    _use_dates = new QCheckBox("From", this);
    _use_dates->setObjectName("historyUseDates");
    _from = new QDateEdit(QDate::currentDate().addMonths(-1), this);
    _to = new QDateEdit(QDate::currentDate(), this);
    // Disabled to match the unticked box; the toggled handler below keeps the two in step.
    for (QDateEdit* edit : {_from, _to}) {
        edit->setCalendarPopup(true);
        edit->setDisplayFormat("yyyy-MM-dd");
        edit->setEnabled(false);
    }
    _result = new QComboBox(this);
    _result->setObjectName("historyResult");
    // The second argument is the item's data, which filter() sends to the store; the visible label
    // can be reworded without changing the query.
    _result->addItem("Any result", QString());
    _result->addItem("Pass", "pass");
    _result->addItem("Fail", "fail");
    _result->addItem("Cancelled", "cancelled");
    _station = new QLineEdit(this);
    _station->setObjectName("historyStation");
    _station->setPlaceholderText("Station");
    _station->setClearButtonEnabled(true);
    auto* export_button = new QPushButton("Export CSV…", this);
    export_button->setObjectName("historyExport");

    auto* filters = new QHBoxLayout;
    filters->addWidget(_unit, 3);
    filters->addWidget(_use_dates);
    filters->addWidget(_from);
    auto* to_label = new QLabel("to", this);
    to_label->setBuddy(_to);
    filters->addWidget(to_label);
    filters->addWidget(_to);
    filters->addWidget(_result);
    filters->addWidget(_station, 1);
    filters->addWidget(export_button);

    _table = new QTableView(this);
    _table->setObjectName("historyTable");
    _table->setModel(_model);
    _table->setSelectionBehavior(QAbstractItemView::SelectRows);
    _table->setSelectionMode(QAbstractItemView::SingleSelection);
    _table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _table->verticalHeader()->hide();
    _table->horizontalHeader()->setStretchLastSection(true);
    _table->setWordWrap(false);
    _details = new QPlainTextEdit(this);
    _details->setObjectName("historyDetails");
    _details->setReadOnly(true);
    _details->setPlaceholderText("Select a run to see its images, error and log purges.");
    auto* splitter = new QSplitter(Qt::Vertical, this);
    splitter->addWidget(_table);
    splitter->addWidget(_details);
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 1);

    _source = new QLabel(this);
    // The text holds paths and server locations. Plain format keeps Qt from taking markup
    // characters in them for rich text.
    _source->setTextFormat(Qt::PlainText);
    _status = new QLabel(this);
    _status->setObjectName("historyStatus");
    _status->setTextFormat(Qt::PlainText);
    _status->setStyleSheet("color: #b35900;");
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(_source, 1);
    bottom->addWidget(_status);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(filters);
    layout->addWidget(splitter, 1);
    layout->addLayout(bottom);

    // Each keystroke restarts the single-shot timer, so the read follows the last one: keys at 0,
    // 100 and 200 ms give one refresh at about 500 ms.
    auto* delay = new QTimer(this);
    delay->setSingleShot(true);
    delay->setInterval(FILTER_DELAY_MS);
    connect(delay, &QTimer::timeout, this, &HistoryTab::refresh);
    for (QLineEdit* edit : {_unit, _station})
        connect(edit, &QLineEdit::textChanged, delay, qOverload<>(&QTimer::start));
    connect(_use_dates, &QCheckBox::toggled, this, [this](bool on) {
        _from->setEnabled(on);
        _to->setEnabled(on);
        refresh();
    });
    for (QDateEdit* edit : {_from, _to})
        connect(edit, &QDateEdit::dateChanged, this, &HistoryTab::refresh);
    // Connected after the items were added: the first addItem moves the index from -1 to 0, which
    // would call refresh() before there is a reader.
    connect(_result, &QComboBox::currentIndexChanged, this, &HistoryTab::refresh);
    // The selection model exists only since setModel(). Setting another model on the table would
    // bring a new selection model, and this connection would have to be made again.
    connect(_table->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            &HistoryTab::show_details);
    connect(_model, &HistoryRunModel::more_wanted, this, &HistoryTab::read_more);
    // The lambda drops the bool that clicked() carries, so the path stays empty and the user is
    // asked for a file.
    connect(export_button, &QPushButton::clicked, this, [this] { export_csv(); });

    _source->setText("Reading the history…");
    _reader = new HistoryReader(_local_path, this);
    // No signal can be missed here: the reader opens its store on the first job, which refresh()
    // posts below. The signal comes from the reader's thread, and with this tab as context the
    // lambda runs in the window's thread.
    connect(_reader, &HistoryReader::opened, this,
            [this](const QString& source, const QString& problem) {
                _source->setText(source);
                if (!problem.isEmpty()) _status->setText(problem);
            });
    start_pusher();
    refresh();
}

HistoryTab::~HistoryTab() {
    // Comes first because deleting the reader waits for the job in hand, and an export ends early
    // only when its flag is raised.
    cancel_export();
    // Deleted here rather than left to the parent, since jobs still queued run during this call
    // and use the tab.
    delete _reader;  // cuts a server call in hand short and lets its thread end
    _reader = nullptr;
    // Set only when a server is configured. The blocking call needs the push thread's event loop,
    // so quit() must come after it, and the thread must have ended before QObject's destructor
    // deletes it as a child.
    if (_push_thread) {
        _pusher->request_stop();
        QMetaObject::invokeMethod(_pusher, &history::HistoryPusher::stop,
                                  Qt::BlockingQueuedConnection);
        _push_thread->quit();
        _push_thread->wait();
    }
}

// With no server configured, or a configuration that cannot be read, no thread is made and both
// pointers stay null, which the destructor tests for.
void HistoryTab::start_pusher() {
    std::optional<history::ServerAddress> server;
    try {
        server = history::configured_server();
    } catch (const history::HistoryError& error) {
        _status->setText(QString::fromStdString(error.what()));
    }
    if (!server) return;
    // Runs recorded here go to the server from a thread of their own.
    _push_thread = new QThread(this);
    // Without a parent, as it moves to another thread; the finished connection below deletes it.
    _pusher = new history::HistoryPusher(_local_path, *server);
    _pusher->moveToThread(_push_thread);
    // The pusher lives in the new thread by now, so start() runs there and not in the window's
    // thread.
    connect(_push_thread, &QThread::started, _pusher, &history::HistoryPusher::start);
    connect(_push_thread, &QThread::finished, _pusher, &QObject::deleteLater);
    connect(_pusher, &history::HistoryPusher::status_changed, this,
            &HistoryTab::show_push_status);
    _push_thread->start();
}

history::RunFilter HistoryTab::filter() const {
    history::RunFilter filter;
    filter.unit = _unit->text().trimmed();
    if (_use_dates->isChecked()) {
        // The dates are whole days in local time, turned into UTC. The end is the midnight after
        // the To day, so that day is included in full: at UTC+2, 10 March to 10 March becomes 9
        // March 22:00 to 10 March 22:00.
        filter.since = QDateTime(_from->date(), QTime(0, 0)).toUTC();
        filter.until = QDateTime(_to->date().addDays(1), QTime(0, 0)).toUTC();
    }
    filter.result = _result->currentData().toString();
    filter.station = _station->text().trimmed();
    return filter;
}

void HistoryTab::refresh() {
    // Makes every listing answer still under way stale. After two quick changes with generations 5
    // and 6, the answer to 5 finds 6 here and is dropped, whichever filter it was for.
    const quint64 generation = ++_generation;
    // Copied now, because the job runs in the reader's thread, where widgets must not be touched.
    const history::RunFilter wanted = filter();
    _details->clear();
    QPointer<HistoryTab> tab(this);
    _reader->post([tab, generation, wanted](history::HistoryStore* store) {
        std::vector<history::RunSummary> runs;
        QString problem;
        try {
            // Without a store the listing is empty and no problem is set here, as opened() has
            // already reported why.
            if (store) runs = store->list_runs(wanted, HistoryRunModel::PAGE);
        } catch (const history::HistoryError& error) {
            problem = QString::fromStdString(error.what());
        }
        // Queues the answer to the window's thread, where the model and labels may be changed.
        QMetaObject::invokeMethod(tab, [tab, generation, runs = std::move(runs), problem] {
            if (!tab || generation != tab->_generation) return;
            // A full page is the only hint that more may follow: 200 runs give true, 140 give
            // false. With exactly 200 runs in all, one further read comes back empty and ends the
            // listing.
            const bool more = int(runs.size()) == HistoryRunModel::PAGE;
            // After a failed read runs is empty, so the old rows are cleared rather than left
            // under a filter they may not match.
            tab->_model->reset_runs(runs, more);
            if (!problem.isEmpty()) tab->_status->setText(problem);
            emit tab->pages_read();
        });
    });
}

void HistoryTab::read_more(const history::PageCursor& after) {
    // Not incremented: the page belongs to the listing on show. A refresh() before the answer
    // arrives raises the counter, and the page is dropped instead of being added to other rows.
    const quint64 generation = _generation;
    const history::RunFilter wanted = filter();
    QPointer<HistoryTab> tab(this);
    _reader->post([tab, generation, wanted, after](history::HistoryStore* store) {
        std::vector<history::RunSummary> runs;
        QString problem;
        try {
            if (store) runs = store->list_runs(wanted, HistoryRunModel::PAGE, after);
        } catch (const history::HistoryError& error) {
            problem = QString::fromStdString(error.what());
        }
        QMetaObject::invokeMethod(tab, [tab, generation, runs = std::move(runs), problem] {
            if (!tab || generation != tab->_generation) return;
            if (problem.isEmpty()) {
                tab->_model->append_runs(runs, int(runs.size()) == HistoryRunModel::PAGE);
            } else {
                // Rows already shown stay.
                tab->_model->stop_fetching();
                tab->_status->setText(problem);
            }
            emit tab->pages_read();
        });
    });
}

void HistoryTab::showEvent(QShowEvent* event) {
    // Runs recorded while another tab was in front show up when this one comes forward.
    refresh();
    QWidget::showEvent(event);
}

void HistoryTab::show_details() {
    const QModelIndex index = _table->currentIndex();
    // Counted before the validity check, so that losing the selection also makes an answer under
    // way stale and it cannot fill the emptied pane. Separate from _generation, since selecting a
    // run must not discard a listing page.
    const quint64 asked = ++_details_asked;
    _details->clear();
    if (!index.isValid()) return;
    // The job looks the run up by its id, not its row, because the rows may have been replaced by
    // the time it runs.
    const QString uuid = _model->run_at(index.row()).run_uuid;
    QPointer<HistoryTab> tab(this);
    _reader->post([tab, asked, uuid](history::HistoryStore* store) {
        std::optional<history::Run> run;
        QString problem;
        try {
            if (store) run = store->find_run(uuid);
        } catch (const history::HistoryError& error) {
            problem = QString::fromStdString(error.what());
        }
        // When there is neither a problem nor a run, the pane stays empty.
        QMetaObject::invokeMethod(tab, [tab, asked, run = std::move(run), problem] {
            if (!tab || asked != tab->_details_asked) return;
            if (!problem.isEmpty()) tab->_details->setPlainText(problem);
            else if (run) tab->show_run(*run);
        });
    });
}

void HistoryTab::show_run(const history::Run& given) {
    const history::Run* run = &given;
    QStringList lines;
    // arg() fills the lowest-numbered markers left, so the calls must keep the order of the text.
    // Optional parts bring their own separator and vanish when empty: "…on line-a-1, slot 1-1.1,
    // by ana…" becomes "…on line-a-1, by ana…".
    lines << QString("Run %1: %2 on %3%4, by %5 with %6%7")
                 .arg(run->run_uuid, run->result, run->station,
                      run->slot.isEmpty() ? QString() : ", slot " + run->slot)
                 .arg(run->operator_login.isEmpty() ? QString("(unknown)") : run->operator_login,
                      run->tool, run->job.isEmpty() ? QString() : ", job " + run->job);
    lines << QString("Unit %1, registration code %2%3")
                 .arg(run->module_id, run->registration_code.isEmpty() ? QString("unknown")
                                                                        : run->registration_code,
                      run->module_type.isEmpty() ? QString() : ", " + run->module_type);
    // Milliseconds are shown as seconds with one decimal: 38037 gives 38.0.
    lines << QString("Started %1, ended %2 (UTC), %3 s, %4 retries")
                 .arg(history::time_text(run->started), history::time_text(run->ended))
                 .arg(double(run->duration_ms) / 1000.0, 0, 'f', 1)
                 .arg(run->retries);
    if (!run->failed_step.isEmpty()) lines << "Failed step: " + run->failed_step;
    if (!run->error_text.isEmpty()) lines << "Error: " + run->error_text;
    for (const history::RunImage& image : run->images)
        lines << QString("%1: %2, %3 bytes, SHA-256 %4, from %5")
                     .arg(image.role, image.file_name)
                     .arg(image.size)
                     .arg(image.sha256.isEmpty() ? QString("unreadable") : image.sha256,
                          image.source);
    for (const history::LogPurge& purge : run->purges)
        lines << QString("Log purged; safety copy %1, SHA-256 %2")
                     .arg(purge.copy_path, purge.copy_sha256);
    _details->setPlainText(lines.join('\n'));
}

void HistoryTab::export_csv(const QString& given) {
    // The flag doubles as the busy mark: it is set from here until the final answer below has been
    // handled, even after a cancel.
    if (_export_cancel) return;  // one at a time
    QString path = given;
    if (path.isEmpty())
        path = QFileDialog::getSaveFileName(this, "Export runs", "history.csv",
                                            "CSV files (*.csv)", nullptr,
                                            QFileDialog::DontUseNativeDialog);
    if (path.isEmpty()) return;
    // Shared, so the job keeps its flag when the tab lets go of it; atomic, because the window
    // writes it while the reader's thread reads it.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    _export_cancel = cancel;
    // Minimum and maximum both 0 give a busy bar without a percentage, as the number of runs is
    // not known beforehand.
    _export_progress = new QProgressDialog("Exporting runs…", "Cancel", 0, 0, this);
    _export_progress->setObjectName("historyExportProgress");
    _export_progress->setWindowTitle("Export runs");
    _export_progress->setWindowModality(Qt::WindowModal);
    _export_progress->setAutoReset(false);
    _export_progress->setAutoClose(false);
    _export_progress->setMinimumDuration(500);
    connect(_export_progress, &QProgressDialog::canceled, this, &HistoryTab::cancel_export);
    const history::RunFilter wanted = filter();
    QPointer<HistoryTab> tab(this);
    // Uses the same thread as the listing, so pages and details asked for meanwhile wait until the
    // export ends.
    _reader->post([tab, cancel, wanted, path](history::HistoryStore* store) {
        qint64 count = 0;
        QString problem;
        try {
            // Thrown so that a missing store takes the same way out as a failed write.
            if (!store) throw std::runtime_error("No history to export.");
            count = export_runs_csv(*store, wanted, path, [tab, cancel](qint64 written) {
                QMetaObject::invokeMethod(tab, [tab, written] {
                    if (tab && tab->_export_progress)
                        tab->_export_progress->setLabelText(
                            QString("Exporting runs… %1 written").arg(written));
                });
                // The cancel flag reaches the writer here, between progress reports.
                return !cancel->load();
            });
        } catch (const std::exception& error) {
            problem = QString::fromStdString(error.what());
        }
        QMetaObject::invokeMethod(tab, [tab, count, problem, path] {
            if (!tab) return;
            // Cleared before the message box, which runs an event loop of its own: by then another
            // export may start, and the old dialog is no longer reachable.
            tab->_export_cancel.reset();
            if (tab->_export_progress) tab->_export_progress->deleteLater();
            tab->_export_progress = nullptr;
            if (!problem.isEmpty())
                QMessageBox::warning(tab, "Export runs",
                                     QString("%1\nChoose another file or folder and export again.")
                                         .arg(problem));
            else if (count < 0)
                tab->_source->setText("Export cancelled; nothing was written.");
            else
                tab->_source->setText(QString("%1 runs exported to %2").arg(count).arg(path));
            // After a failure count is still 0, so a listener has to look at problem to tell that
            // from an export of no runs.
            emit tab->export_finished(count, problem);
        });
    });
}

void HistoryTab::cancel_export() {
    // Only raises the flag; the export stops at its next progress report, and its final answer
    // does the tidying up.
    if (_export_cancel) _export_cancel->store(true);
}

void HistoryTab::show_push_status(const QString& text, qint64 /*waiting*/) {
    // Said in the window's status bar too, so it is seen while programming on another tab.
    if (auto* main = qobject_cast<QMainWindow*>(window())) {
        if (!text.isEmpty()) main->statusBar()->showMessage(text);
        else if (main->statusBar()->currentMessage() == _status->text())
            main->statusBar()->clearMessage();
    }
    _status->setText(text);
}

}  // namespace tandrel::app
