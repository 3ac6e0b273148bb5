// The Device Logs tab of the window against simulated modules: the log loaded at connect and on
// demand, loading from files, save, export, purge with its question, and the RSSI view.
#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QLineSeries>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTableView>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <memory>
#include <span>

#include "app/background_processes/serial_worker.h"
#include "app/logs_tab/log_files.h"
#include "app/logs_tab/log_table_model.h"
#include "app/logs_tab/logs_tab_controller.h"
#include "app/logs_tab/rssi_chart.h"
#include "app/logs_tab/rssi_scan.h"
#include "app/logs_tab/rssi_view_dialog.h"
#include "app/shell/main_window.h"
#include "history/database_address.h"
#include "history/history_store.h"
#include "sim/sim_process.h"
#include "tests/app/support/window_driver.h"
#include "tests/devlog/test_support.h"
#include "tests/support/process_runner.h"
#include "tools/devlog/log_decoder.h"
#include "tools/devlog/log_text.h"
#include "ui_main.h"

using namespace devlog_test;
using tandrel::app::MainWindow;
using tandrel::app::SerialWorker;
using tandrel::app::UiState;
using tandrel::sim::SimProcess;
using tandrel::test::cancel_dialog;
using tandrel::test::choose_file;
using tandrel::test::ModalScript;
using tandrel::test::ok;
using tandrel::test::press;
using tandrel::test::TempDir;

namespace {

using namespace std::chrono_literals;

// Copies the bytes, so the result stays valid after the vector it came from is gone.
QByteArray qbytes(const Bytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()));
}

// A file that can't be opened gives the text "<unreadable>" rather than an empty array, so a
// comparison with an empty log still fails and the failure message shows the cause.
QByteArray read_all(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// A failed QVERIFY or QCOMPARE here marks the test as failed but returns from this helper alone;
// the calling test goes on with its next line.
void write_all(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), bytes.size());
}

// A log of several kinds of records with RSSI values at the range's edges inside and outside.
Bytes sample_log() {
    // The second argument of each record is the payload's size in bytes. Payload integers are
    // little-endian: 6a ff ff ff is 0xffffff6a, which as a signed 32-bit number is -150. The tests
    // count on exactly five records here and on the payload-free one being last.
    return concat({
        record(1700000000, 4, 11, hex("2a 00 00 00")),
        record(1700000001, 4, 12, hex("03 00 00 00")),
        record(1700000002, 8, 200, hex("6a ff ff ff e2 ff ff ff")),  // -150, -30
        record(1700000003, 8, 201, hex("69 ff ff ff e3 ff ff ff")),  // -151, -29
        record(1700000004, 0, 50),
    });
}

}  // namespace

// The port and sysfs folders last for the whole run, while the files folder and the window are
// made anew for each test. A simulator is a local variable of its test, so it is gone by the time
// cleanup() closes the window.
class LogsTabTest : public QObject {
    Q_OBJECT

  private:
    // Simulators are started on this folder, and TANDREL_VIRTUAL_PORTS names it to the
    // application, which is how the two meet.
    std::unique_ptr<TempDir> _ports;
    // No test puts anything in it; TANDREL_SYSFS_ROOT points here for the whole run.
    std::unique_ptr<TempDir> _sysfs;
    // Holds the log files a test reads and writes and, under "data", the run history. It must
    // outlive the window.
    std::unique_ptr<TempDir> _files;
    // Declared last so that it is also destroyed first if the test object goes away with the
    // window still alive. It is null outside init() to cleanup(), and the accessors below
    // dereference it unchecked.
    std::unique_ptr<MainWindow> _w;

    Ui_main& ui() { return *_w->_ui; }
    tandrel::app::LogTableModel& model() { return *_w->logs_tab()._log_model; }
    QString file(const char* name) { return QString::fromStdString(_files->file(name)); }
    QString activity() { return ui().activityConsole->toPlainText(); }

    // The rows of the table as entries.
    std::vector<tandrel::devlog::LogEntry> shown() {
        // Reads the log model itself, not the model set on the table, so text in the filter box
        // doesn't change the result.
        std::vector<tandrel::devlog::LogEntry> rows;
        for (int r = 0; r < model().rowCount(); ++r) rows.push_back(model().entry(r));
        return rows;
    }

    // Connects to the simulator as the user would.
    void connect_to(const SimProcess& sim) {
        // Reaching CONNECTED is all this waits for. Tests that need the log read at connect wait
        // for the row count on their own afterwards.
        QVERIFY(tandrel::test::press_connect(*_w, QString::fromStdString(sim.port())));
        QTRY_VERIFY_WITH_TIMEOUT(_w->session().state() == UiState::CONNECTED, 15000);
    }

    // Loads a log from the device through the menu action and waits until it is in.
    void load_from_device() {
        QVERIFY(_w->logs_tab().logMenuActionLoadDevice->isEnabled());
        _w->logs_tab().log_load_device();
        // The state has to change before log_load_device() returns. Without this check the wait on
        // the next line could pass at once on the CONNECTED state from before the load.
        QCOMPARE(_w->session().state(), UiState::LOG_PROCESSING);
        QTRY_VERIFY_WITH_TIMEOUT(_w->session().state() == UiState::CONNECTED, 15000);
    }

    // Writes `log` to a file for the simulator to serve and puts the fixed options ahead of the
    // test's own in `extra`. The id given here comes back in the purge tests as the folder of the
    // kept copy and as the module id in the history. An empty log gives an empty file.
    SimProcess start_sim(const Bytes& log, std::vector<std::string> extra = {}) {
        const std::string path = _files->file("device-log.bin");
        tandrel::test::write_file(path, std::string(log.begin(), log.end()));
        extra.insert(extra.begin(), {"--log", path, "--id", "0a1b2c3d4e"});
        return SimProcess(extra, _ports->path());
    }

    // What Load From File does once the dialog has given a path.
    void load_file(const QString& path) {
        // The file name serves as the sign that the load is over: it becomes `path` only on
        // success. Loading the same path twice in one test would therefore pass without waiting.
        // Callers read the rows right after this, so the tab has to set the name together with the
        // log.
        _w->logs_tab()._log_loader->load(path);
        QTRY_COMPARE(_w->logs_tab()._logfile_filename, std::optional<QString>(path));
    }

    // Not the opposite of content_actions_disabled(): when just some of the three actions are
    // enabled, both return false, so either check catches a mixed state.
    bool content_actions_enabled() {
        return _w->logs_tab().logMenuActionSaveFile->isEnabled() &&
               _w->logs_tab().logMenuActionExportTextFile->isEnabled() &&
               _w->logs_tab().logMenuActionRSSI->isEnabled();
    }
    bool content_actions_disabled() {
        return !_w->logs_tab().logMenuActionSaveFile->isEnabled() &&
               !_w->logs_tab().logMenuActionExportTextFile->isEnabled() &&
               !_w->logs_tab().logMenuActionRSSI->isEnabled();
    }

  private slots:
    // Qt Test runs this once, before the first init(), so both variables are set before any window
    // or simulator exists.
    void initTestCase() {
        _ports = std::make_unique<TempDir>();
        _sysfs = std::make_unique<TempDir>();
        qputenv("TANDREL_VIRTUAL_PORTS", QByteArray::fromStdString(_ports->path()));
        qputenv("TANDREL_SYSFS_ROOT", QByteArray::fromStdString(_sysfs->path()));
    }

    // The newest run in this test's history.
    static std::optional<tandrel::history::Run> last_history_run() {
        // Opens the store afresh on each call, so it can be polled while the window is still
        // writing. It follows XDG_DATA_HOME as init() set it for the current test.
        auto store =
            tandrel::history::HistoryStore::open_local(tandrel::history::default_local_path());
        // The list is used just to get the newest run's id; find_run() then fetches the run with
        // its purges. An empty history gives nullopt, which lets a test wait for the first run to
        // appear.
        const auto runs = store->list_runs({}, 1);
        if (runs.empty()) return std::nullopt;
        return store->find_run(runs[0].run_uuid);
    }

    // Qt Test calls this before each test function.
    void init() {
        _files = std::make_unique<TempDir>();
        // Each test's runs go to a history of its own.
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(_files->file("data")));
        // Made after the environment is set, so that anything the window looks up from its
        // constructor on already lands in this test's folder.
        _w = std::make_unique<MainWindow>();
        _w->show();
    }

    // Runs after failed tests too. The window may be gone already, since the endless-reply test
    // destroys it itself. The folder goes last because the window keeps its files and history
    // there.
    void cleanup() {
        if (_w) _w->close();
        _w.reset();
        _files.reset();
    }

    void tab_starts_with_its_actions() {
        QCOMPARE(_w->logs_tab().logMenuActionLoadDevice->text(), QString("Load From Device"));
        QCOMPARE(_w->logs_tab().logMenuActionLoadFile->text(), QString("Load From File"));
        QCOMPARE(_w->logs_tab().logMenuActionSaveFile->text(), QString("Save To File"));
        QCOMPARE(_w->logs_tab().logMenuActionExportTextFile->text(), QString("Export Text File"));
        QCOMPARE(_w->logs_tab().logMenuActionPurge->text(), QString("Purge Device Log"));
        QCOMPARE(_w->logs_tab().logMenuActionRSSI->text(), QString("Convert RSSI"));
        QVERIFY(_w->logs_tab().logMenuActionLoadFile->isEnabled());
        // Saving, exporting and converting need a log, so they start disabled, while loading from
        // a file needs neither a log nor a device.
        QVERIFY(content_actions_disabled());
        auto* table = ui().logViewTable;
        QCOMPARE(table->model()->columnCount(), 3);
        QCOMPARE(table->model()->headerData(2, Qt::Horizontal).toString(), QString("Detail"));
        QCOMPARE(table->horizontalHeader()->sectionResizeMode(2), QHeaderView::Stretch);
    }

    void log_at_connect_equals_the_decoder() {
        const Bytes log = sample_log();
        SimProcess sim = start_sim(log);
        connect_to(sim);
        // No load was asked for: these rows come from the connect itself and may arrive after the
        // state has changed, hence the polling.
        QTRY_COMPARE(model().rowCount(), 5);
        QCOMPARE(shown(), tandrel::devlog::decode_log(log));
        // The raw bytes are kept beside the decoded rows; the saved file is later compared with
        // the same bytes.
        QCOMPARE(*_w->logs_tab()._logfile_bytes, qbytes(log));
        QVERIFY(activity().contains("Log loaded from device\n"));
        QVERIFY(activity().contains("Found 5 log entries\n"));
        QVERIFY(content_actions_enabled());
        // Row 4 is the last of the five sample records, the one without a payload.
        QCOMPARE(ui().logViewTable->model()->index(4, 1).data().toString(), QString("None"));
        // A log from the device has no file name, and this is what load_file() relies on when it
        // waits for the name.
        QVERIFY(!_w->logs_tab()._logfile_filename.has_value());
    }

    void empty_device_log_shows_nothing() {
        SimProcess sim = start_sim({});
        connect_to(sim);
        load_from_device();
        QCOMPARE(model().rowCount(), 0);
        QVERIFY(activity().contains("Found 0 log entries\n"));
        QVERIFY(content_actions_disabled());

        // With no log, save, export and RSSI say so.
        const std::function<void()> handlers[] = {[this] { _w->logs_tab().log_save_file(); },
                                                  [this] { _w->logs_tab().log_export_text_file(); },
                                                  [this] { _w->logs_tab().log_convert_rssi(); }};
        // The handlers are called directly because their menu actions are disabled at this point
        // and couldn't be triggered.
        for (const auto& handler : handlers) {
            // The script has to exist before the handler runs. The box is modal, so the handler
            // returns only once the script has answered it, and done() can then be checked without
            // waiting.
            ModalScript script({ok()});
            handler();
            QVERIFY(script.done());
            QCOMPARE(script.seen, QStringList{"box|Error|No log loaded!"});
        }
    }

    void save_is_byte_identical_and_export_is_the_text() {
        // Bytes that text-mode writing would change.
        const Bytes log = concat({sample_log(), record(0, 4, 130, hex("0d 0a 1a 00"))});
        SimProcess sim = start_sim(log);
        connect_to(sim);
        QTRY_COMPARE(model().rowCount(), 6);

        QStringList filters;
        QString proposed;
        {
            // One step for each window, in order: the file dialog, then the message box.
            // choose_file also reports the name filters and the proposed name through the two
            // pointers. The wait below allows for a box that opens after log_save_file() has
            // returned.
            ModalScript script({choose_file(file("saved.bin"), &filters, &proposed), ok()});
            _w->logs_tab().log_save_file();
            QTRY_VERIFY(script.done());
            QCOMPARE(script.seen.value(0), QString("QFileDialog|Save Log File As"));
            QCOMPARE(script.seen.value(1), QString("box|Info|saved.bin saved successfully"));
        }
        QCOMPARE(filters, QStringList{"Binary Log (*.bin)"});
        // With no file name to build on, the proposal for a device log is plain "log.bin".
        QCOMPARE(QFileInfo(proposed).fileName(), QString("log.bin"));
        QCOMPARE(read_all(file("saved.bin")), qbytes(log));
        QVERIFY(activity().contains("Log saved to file: " + file("saved.bin") + "\n"));

        {
            // The name chosen here ends in .txt although the proposal ends in .log; the file must
            // appear under the chosen name, with no extension added or replaced.
            ModalScript script({choose_file(file("export.txt"), &filters, &proposed), ok()});
            _w->logs_tab().log_export_text_file();
            QTRY_VERIFY(script.done());
            QCOMPARE(script.seen.value(0), QString("QFileDialog|Export Log Text File As"));
            QCOMPARE(script.seen.value(1), QString("box|Info|export.txt saved successfully"));
        }
        QCOMPARE(filters, QStringList({"Text Log (*.log)", "Text Log (*.txt)"}));
        QCOMPARE(QFileInfo(proposed).fileName(), QString("export.log"));
        // The expected text is made from the raw bytes by the decoder library, so the export must
        // match what the library prints, character for character.
        QCOMPARE(read_all(file("export.txt")).toStdString(),
                 tandrel::devlog::log_to_string(tandrel::devlog::decode_log(log)));
        QVERIFY(activity().contains("Log exported to: " + file("export.txt") + "\n"));

        // A failed save names the file and keeps quiet in the activity log.
        const QString before = activity();
        {
            // The parent folders don't exist, so opening the target fails. The box is expected to
            // name just the last part of the path, "x.bin".
            ModalScript script({choose_file(file("no/such/dir/x.bin")), ok()});
            _w->logs_tab().log_save_file();
            QTRY_VERIFY(script.done());
            QVERIFY2(script.seen.value(1).startsWith("box|Error|Saving x.bin failed:\n"),
                     qPrintable(script.seen.join(" / ")));
        }
        QCOMPARE(activity(), before);
    }

    void purge_cancel_sends_nothing_and_ok_erases_after_keeping_a_copy() {
        const Bytes log = sample_log();
        SimProcess sim = start_sim(log);
        connect_to(sim);
        QTRY_COMPARE(model().rowCount(), 5);

        QString question;
        // Builds a script step that stores the question's text and presses the given button. A
        // widget that isn't a message box is turned down with false. Each use overwrites
        // `question`, so the checks after the second purge read the text that was answered with
        // Ok.
        auto answer = [&question](QMessageBox::StandardButton button) {
            return [&question, button](QWidget* w) {
                auto* box = qobject_cast<QMessageBox*>(w);
                if (box == nullptr) return false;
                question = box->text();
                box->button(button)->click();
                return true;
            };
        };
        {
            ModalScript script({answer(QMessageBox::Cancel)});
            _w->logs_tab().log_purge();
            QVERIFY(script.done());
        }
        QVERIFY(question.startsWith(
            "This will permanently erase the logs on the connected device. Are you sure you want "
            "to continue?"));
        // Checked without waiting: after Cancel the state must not have left CONNECTED at all.
        QCOMPARE(_w->session().state(), UiState::CONNECTED);
        // Nothing was sent: the module still has its log.
        load_from_device();
        // The load has just read the module again, so equal rows show that its log survived and
        // not merely that the table was left alone.
        QCOMPARE(shown(), tandrel::devlog::decode_log(log));

        {
            ModalScript script({answer(QMessageBox::Ok)});
            _w->logs_tab().log_purge();
            QVERIFY(script.done());
        }
        // A confirmed purge is already in LOG_PROCESSING when log_purge() returns, as the
        // disconnect test below asserts, so this wait ends when the purge does.
        QTRY_VERIFY_WITH_TIMEOUT(_w->session().state() == UiState::CONNECTED, 15000);
        QCOMPARE(model().rowCount(), 0);
        QVERIFY(content_actions_disabled());
        // The copy the question named holds the erased log exactly, and its hash is logged.
        const auto at = question.indexOf("kept in ");
        QVERIFY(at > 0);
        // "kept in " is 8 characters long, so `at + 8` is where the path begins. Everything after
        // it is taken, which means the path must stay the last thing in the question; only
        // surrounding white space is trimmed.
        const QString copy = question.mid(at + 8).trimmed();
        QVERIFY2(copy.contains("/units/0a1b2c3d4e/"), qPrintable(copy));
        QCOMPARE(read_all(copy), qbytes(log));
        // toHex() gives 64 lower-case digits. The activity log and the history must use the same
        // form, because both are compared as text.
        const QByteArray sha =
            QCryptographicHash::hash(qbytes(log), QCryptographicHash::Sha256).toHex();
        QVERIFY(activity().contains(copy) && activity().contains(QString::fromLatin1(sha)));
        // The purge is a run of its own in the unit's history, with the copy and its SHA-256.
        const auto run = last_history_run();
        QVERIFY(run.has_value());
        QCOMPARE(run->module_id, QString("0a1b2c3d4e"));
        QCOMPARE(run->job, QString("log purge"));
        QCOMPARE(run->result, QString("pass"));
        QCOMPARE(int(run->purges.size()), 1);
        QCOMPARE(run->purges[0].copy_path, copy);
        QCOMPARE(run->purges[0].copy_sha256, QString::fromLatin1(sha));

        // An empty table after the purge could come from the tab clearing itself. Loading again
        // asks the module, and the loaded bytes must be present but empty.
        load_from_device();
        QCOMPARE(model().rowCount(), 0);
        QVERIFY(_w->logs_tab()._logfile_bytes->isEmpty());
    }

    void refused_purge_stays_connected() {
        SimProcess sim = start_sim(sample_log(), {"--purge-fail"});
        connect_to(sim);
        // The log has to be in before the purge starts, because the end of the test checks that
        // these five rows are still there.
        QTRY_COMPARE(model().rowCount(), 5);
        // The panel shows the worker's error in a box; answer whatever comes.
        ModalScript script({ok(), [](QWidget* w) {
                                auto* box = qobject_cast<QMessageBox*>(w);
                                if (box) box->button(QMessageBox::Ok)->click();
                                return box != nullptr;
                            }});
        _w->logs_tab().log_purge();
        QTRY_VERIFY_WITH_TIMEOUT(_w->session().state() == UiState::CONNECTED, 15000);
        // A refusal must not end the session: the worker that talks to the module keeps running.
        QVERIFY(_w->session().worker() != nullptr && _w->session().worker()->isRunning());
        // The history says the purge failed, once, and keeps the copy taken before it.
        const auto run = last_history_run();
        QVERIFY(run.has_value());
        QCOMPARE(run->result, QString("fail"));
        QCOMPARE(run->failed_step, QString("purge"));
        // In the engine's words, as the station and the tools record a refused purge.
        QVERIFY2(run->error_text.startsWith("the module did not purge its log"),
                 qPrintable(run->error_text));
        QCOMPARE(run->job, QString("log purge"));
        QCOMPARE(int(run->purges.size()), 1);
        auto store =
            tandrel::history::HistoryStore::open_local(tandrel::history::default_local_path());
        // Asks for up to 10 runs so that a second record of the same purge would show up in the
        // count.
        QCOMPARE(int(store->list_runs({}, 10).size()), 1);
        // The tab keeps the log it had, and the module answers a load afterwards.
        QCOMPARE(model().rowCount(), 5);
        // Goes back to the module, so the five rows checked next come from a fresh read and not
        // from the table left over.
        load_from_device();
        QCOMPARE(model().rowCount(), 5);
    }

    void load_from_file_and_a_failed_load_keeps_the_old_log() {
        const Bytes log = sample_log();
        QVERIFY(QDir(_files->path().c_str()).mkpath("run.bin.logs"));
        const QString good = file("run.bin.logs/log.bin");
        write_all(good, qbytes(log));
        QStringList filters;
        {
            // A single step, since a successful load opens no message box; the file name is polled
            // for below.
            ModalScript script({choose_file(good, &filters)});
            _w->logs_tab().log_load_file();
            QVERIFY(script.done());
            QCOMPARE(script.seen.value(0), QString("QFileDialog|Select Log File"));
        }
        QCOMPARE(filters, QStringList({"Binary log files (*.bin)", "All Files (*.*)"}));
        QTRY_COMPARE(_w->logs_tab()._logfile_filename, std::optional<QString>(good));
        QCOMPARE(shown(), tandrel::devlog::decode_log(log));
        QVERIFY(activity().contains("Log loaded from file: " + good + "\n"));
        // The folder of the chosen file is remembered by the window itself.
        QCOMPARE(_w->_last_browsed_path, QFileInfo(good).absolutePath());
        QVERIFY(content_actions_enabled());

        // A FIFO would block a plain read; a huge file would eat the memory (sparse here).
        const QString fifo = file("pipe.bin");
        // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a
        // loader that just opened it would hang.
        QCOMPARE(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
        const QString huge = file("huge.bin");
        {
            QFile big(huge);
            QVERIFY(big.open(QIODevice::WriteOnly));
            // 64 << 20 is 67108864, so the file is 67108865 bytes long, one byte over 64 MiB.
            // Resizing writes no data, which keeps the test quick.
            QVERIFY(big.resize((qint64{64} << 20) + 1));
        }
        // After each failure the name, the raw bytes and the rows are all compared with the good
        // log, since a half-finished replacement could change one and leave the others.
        for (const QString& bad : {fifo, huge, file("missing.bin")}) {
            ModalScript script({ok()});
            _w->logs_tab()._log_loader->load(bad);
            QTRY_VERIFY(script.done());
            QVERIFY2(script.seen.value(0).startsWith("box|Error|Could not load log file\n"),
                     qPrintable(script.seen.join(" / ")));
            QCOMPARE(_w->logs_tab()._logfile_filename, std::optional<QString>(good));
            QCOMPARE(*_w->logs_tab()._logfile_bytes, qbytes(log));
            QCOMPARE(shown(), tandrel::devlog::decode_log(log));
        }

        // A cancelled dialog changes nothing.
        {
            ModalScript script({cancel_dialog()});
            _w->logs_tab().log_load_file();
            QVERIFY(script.done());
        }
        QCOMPARE(_w->logs_tab()._logfile_filename, std::optional<QString>(good));
    }

    void disconnect_cuts_a_log_load_short() {
        // Paced like a real line, this log takes seconds to dump.
        Bytes log;
        // 30 copies of the five sample records make 150 records.
        for (int i = 0; i < 30; ++i) log = concat({log, sample_log()});
        SimProcess sim = start_sim(log, {"--baud", "9600"});
        connect_to(sim);
        _w->logs_tab().log_load_device();
        QCOMPARE(_w->session().state(), UiState::LOG_PROCESSING);
        // While a log is loading, the connect button has to stay usable and act as Disconnect.
        QCOMPARE(ui().btnConnect->text(), QString("Disconnect"));
        QVERIFY(ui().btnConnect->isEnabled());
        QElapsedTimer t;
        t.start();
        ui().btnConnect->click();
        // The wait is longer than the limit checked on the next line, so a disconnect that takes
        // between 2 and 3 seconds fails there, with the measured time in the message.
        QTRY_VERIFY_WITH_TIMEOUT(_w->session().state() == UiState::DISCONNECTED, 3000);
        QVERIFY2(t.elapsed() < 2000, qPrintable(QString::number(t.elapsed())));
        QVERIFY(activity().contains("Disconnecting\n"));
        QCOMPARE(ui().lblConnectionStatus->text(), QString("Not Connected"));
    }

    // Disconnect while a purge reads its fresh copy of the log: nothing is purged, and the run
    // is recorded as the stop it was, not as a module that refused the purge.
    void disconnect_during_a_purge_is_recorded_as_cancelled() {
        Bytes log;
        for (int i = 0; i < 30; ++i) log = concat({log, sample_log()});
        SimProcess sim = start_sim(log, {"--baud", "9600"});
        connect_to(sim);
        {
            // The one box is the purge question, answered with Ok. The slow line then leaves time
            // to disconnect before the copy is complete.
            ModalScript script({ok()});
            _w->logs_tab().log_purge();
            QVERIFY(script.done());
        }
        QCOMPARE(_w->session().state(), UiState::LOG_PROCESSING);
        ui().btnConnect->click();
        QTRY_VERIFY_WITH_TIMEOUT(_w->session().state() == UiState::DISCONNECTED, 3000);
        // The run may reach the history after the state has already become DISCONNECTED, so it is
        // polled for before its fields are read.
        QTRY_VERIFY_WITH_TIMEOUT(last_history_run().has_value(), 5000);
        const auto run = last_history_run();
        QCOMPARE(run->job, QString("log purge"));
        QCOMPARE(run->result, QString("cancelled"));
        QCOMPARE(run->failed_step, QString("purge"));
        QVERIFY2(!run->error_text.contains("did not purge"), qPrintable(run->error_text));
        // The failed step is still "purge", but no purge entry may exist, because the run stopped
        // before anything was erased.
        QVERIFY(run->purges.empty());
    }

    void a_module_sending_for_ever_lets_the_window_close_in_time() {
        const std::string trace = _files->file("trace.txt");
        // Started directly instead of through start_sim(), as no log is needed; the third argument
        // is the file the trace goes to.
        SimProcess sim({"--endless-reply", "--trace"}, _ports->path(), trace);
        connect_to(sim);
        // Makes sure the endless reply has really begun. Closing earlier would test an ordinary,
        // quiet module.
        QTRY_VERIFY_WITH_TIMEOUT(
            tandrel::test::read_file(trace).find("for ever") != std::string::npos, 10000);
        _w->logs_tab().log_load_device();
        QElapsedTimer t;
        t.start();
        _w->close();
        // Destroying the window is part of the measured time, so a wait in its destructor counts
        // as well. cleanup() then finds the pointer null.
        _w.reset();
        QVERIFY2(t.elapsed() < MainWindow::SERIAL_WORKER_CLOSE_WAIT_MS,
                 qPrintable(QString::number(t.elapsed())));
    }

    void rssi_view_gets_the_scan_and_the_save_name() {
        QVERIFY(QDir(_files->path().c_str()).mkpath("x.bin.logs"));
        const QString path = file("x.bin.logs/log.bin");
        write_all(path, qbytes(sample_log()));
        load_file(path);

        // These hold what `inspect` reads while the dialog is open, because the test gets control
        // back only after it has closed. The -1 for the chart can't be mistaken for a real count.
        std::vector<std::int32_t> values;
        std::optional<QString> name;
        QString text;
        int chart_points = -1;
        // A script step that copies the dialog's contents and then rejects it, which lets
        // log_convert_rssi() return. Any other widget is turned down before anything is stored.
        auto inspect = [&](QWidget* w) {
            auto* dialog = qobject_cast<tandrel::app::RSSIViewDialog*>(w);
            if (dialog == nullptr) return false;
            values = dialog->rssi_values;
            name = dialog->default_filename;
            text = dialog->findChild<QPlainTextEdit*>("textRSSI")->toPlainText();
            chart_points = static_cast<int>(dialog->chart()->series()->count());
            dialog->reject();
            return true;
        };
        {
            ModalScript script({inspect});
            _w->logs_tab().log_convert_rssi();
            QVERIFY(script.done());
        }
        // The sample also holds -151 and -29, one step outside either end of the range, and both
        // must be left out.
        QCOMPARE(values, (std::vector<std::int32_t>{-150, -30}));
        QCOMPARE(text, QString("-150\n-30"));
        QCOMPARE(chart_points, 2);
        // The proposal stays in the folder of the loaded log and swaps .bin for .log.
        QCOMPARE(name, std::optional<QString>(file("x.bin.logs/log.log")));

        // Four bytes hold -90 but are the last window: no values.
        write_all(file("four.bin"), qbytes(hex("a6 ff ff ff")));
        load_file(file("four.bin"));
        {
            ModalScript script({inspect});
            _w->logs_tab().log_convert_rssi();
            QVERIFY(script.done());
        }
        QVERIFY(values.empty());
        QCOMPARE(text, QString());

        // A crafted log with a value at every fourth byte: the view keeps the limit and says so.
        const std::size_t crafted = tandrel::app::RSSI_MAX_SAMPLES + 7;
        QByteArray many;
        for (std::size_t i = 0; i < crafted; ++i) many.append("\xa6\xff\xff\xff", 4);
        // One byte more, so that the last value is no longer the last window and is counted too.
        // Without it the scan would find one value fewer than `crafted`.
        many.append('\0');
        write_all(file("crafted.bin"), many);
        load_file(file("crafted.bin"));
        QString note;
        {
            // Reads the note before handing over to `inspect`, which closes the dialog. If the
            // label is missing, `note` stays empty and the check for the two numbers fails.
            ModalScript script({[&](QWidget* w) {
                auto* label = w->findChild<QLabel*>("lblRssiNote");
                if (label) note = label->text();
                return inspect(w);
            }});
            _w->logs_tab().log_convert_rssi();
            QVERIFY(script.done());
        }
        QCOMPARE(values.size(), tandrel::app::RSSI_MAX_SAMPLES);
        QCOMPARE(chart_points, static_cast<int>(tandrel::app::RSSI_MAX_SAMPLES));
        // The note has to give both the number of values found, the limit plus 7, and the limit
        // itself.
        QVERIFY2(note.contains(QString::number(crafted)) &&
                     note.contains(QString::number(tandrel::app::RSSI_MAX_SAMPLES)),
                 qPrintable(note));
        QVERIFY(activity().contains(note + "\n"));
    }

    void filter_box_narrows_the_table() {
        const QString path = file("log.bin");
        write_all(path, qbytes(sample_log()));
        load_file(path);
        QCOMPARE(model().rowCount(), 5);
        _w->logs_tab()._log_filter_edit->setText("software reset");
        // The filter may take effect some time after setText(), so the table's own model is
        // polled; the log model behind it isn't what shrinks.
        QTRY_COMPARE(ui().logViewTable->model()->rowCount(), 1);
        // Row 0 is now the first row that passed the filter, not the first of the log. Its second
        // column doesn't contain the typed words, so the match comes from other text of the row.
        QCOMPARE(ui().logViewTable->model()->index(0, 1).data().toString(),
                 QString("Reset reason"));
        _w->logs_tab()._log_filter_edit->clear();
        // Clearing the box must bring back every row without loading the log again.
        QTRY_COMPARE(ui().logViewTable->model()->rowCount(), 5);
    }
};

// Creates the QApplication that the widgets need and runs the private slots as tests. The moc file
// is included after it because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_MAIN(LogsTabTest)
#include "logs_tab_test.moc"
