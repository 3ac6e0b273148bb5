// The RSSI view: its form, the values as text and as chart data, saving and chart export, and the
// background log file loader.
#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineSeries>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <functional>

#include "app/logs_tab/log_files.h"
#include "app/logs_tab/rssi_chart.h"
#include "app/logs_tab/rssi_scan.h"
#include "app/logs_tab/rssi_view_dialog.h"
#include "tests/app/support/file_dialog.h"
#include "tests/devlog/test_support.h"

using tandrel::app::RSSIViewDialog;

namespace {

// Answers the next modal widget (message box or file dialog) once it shows. The answer runs
// inside the modal loop, so the call that opened it returns afterwards.
class ModalAnswer : public QObject {
  public:
    // `answer` returns false for a widget it does not handle, which is then left alone.
    explicit ModalAnswer(std::function<bool(QWidget*)> answer) : _answer(std::move(answer)) {
        // The timer also fires inside the event loop of an open modal widget, which is how the
        // answer gets in while the opening call is still blocked. A widget that is refused is
        // offered again at the next tick, until a suitable one appears.
        connect(&_timer, &QTimer::timeout, this, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal == nullptr || modal == _ignore) return;
            if (_answer(modal)) _timer.stop();
        });
        // Remembers a modal widget that is already open, so that only one opened later is
        // answered. It is set before the timer starts, so no tick can run without it.
        _ignore = QApplication::activeModalWidget();
        _timer.start(10);
    }
    // The timer stops only after the answer function has returned true, so a stopped timer means
    // that a widget was handled.
    bool answered() const { return !_timer.isActive(); }

  private:
    // The tests pass lambdas that capture locals by reference, so those locals must be declared
    // before this object and outlive it.
    std::function<bool(QWidget*)> _answer;
    QTimer _timer;
    // Only compared with the active widget, never dereferenced, so it does no harm if that widget
    // is deleted meanwhile.
    QWidget* _ignore = nullptr;
};

// Accepts a message box and records its title and text.
struct BoxSeen {
    QString title;
    QString text;
};

// Returns false for widgets other than message boxes, so it can wait beside a second ModalAnswer
// that handles a file dialog. The caller's BoxSeen is held by reference and must outlive the
// returned function.
std::function<bool(QWidget*)> accept_box(BoxSeen& seen) {
    return [&seen](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box == nullptr) return false;
        // Read before accept(), because the box may be destroyed once its modal loop ends.
        seen = {box->windowTitle(), box->text()};
        box->accept();
        return true;
    };
}

QByteArray read_all(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

}  // namespace

// Qt Test finds the private slots through the meta-object and runs each as a test, so a new test
// belongs in that section and needs no registration.
class RssiDialogTest : public QObject {
    Q_OBJECT

  private slots:
    void form_is_as_designed() {
        RSSIViewDialog dialog;
        // The other tests find widgets by these object names, so renaming one in the form breaks
        // them as well.
        QCOMPARE(dialog.objectName(), QString("RSSIViewDialog"));
        QCOMPARE(dialog.windowTitle(), QString("RSSI View"));
        QCOMPARE(dialog.size(), QSize(567, 591));
        auto* save = dialog.findChild<QPushButton*>("btnSave");
        QVERIFY(save);
        QCOMPARE(save->text(), QString("Save To File"));
        QCOMPARE(save->minimumWidth(), 150);
        auto* text = dialog.findChild<QPlainTextEdit*>("textRSSI");
        QVERIFY(text);
        QVERIFY(text->isReadOnly());
        QCOMPARE(text->placeholderText(), QString("No RSSI data"));
        auto* label = dialog.findChild<QLabel*>("label");
        QVERIFY(label);
        QVERIFY(label->wordWrap());
        QCOMPARE(label->text(), QString("Note: RSSI log values are not validated. Be sure to "
                                        "independently verify correctness of data."));
        QVERIFY(dialog.findChild<QLayout*>("verticalLayout_2"));
        QVERIFY(dialog.findChild<QLayout*>("verticalLayout"));
        QVERIFY(dialog.findChild<QLayout*>("horizontalLayout"));
        QVERIFY(!dialog.default_filename.has_value());
    }

    void values_show_one_per_line() {
        // Values keep their order and repeats, are joined by line breaks, and have no break after
        // the last.
        RSSIViewDialog dialog(nullptr, {-150, -30, -90, -90}, QString("/data/run1/log.bin"));
        QCOMPARE(dialog.rssi_text, QString("-150\n-30\n-90\n-90"));
        QCOMPARE(dialog.findChild<QPlainTextEdit*>("textRSSI")->toPlainText(), dialog.rssi_text);
        QCOMPARE(dialog.default_filename, std::optional<QString>("/data/run1/log.log"));

        RSSIViewDialog empty;
        QCOMPARE(empty.findChild<QPlainTextEdit*>("textRSSI")->toPlainText(), QString());
        QCOMPARE(empty.rssi_text, QString());
        QCOMPARE(empty.chart()->stats_text(), QString("No RSSI data"));
    }

    void chart_data_equals_the_scan() {
        using namespace devlog_test;
        // The values sit at offsets 8 and 12 in the first record and 24 in the second, after its
        // header at 16. The trailing zero byte is needed because the scan does not examine the
        // last window, which would otherwise be the -30.
        const Bytes log = concat({record(1700000000, 8, 200, hex("a6 ff ff ff 6a ff ff ff")),
                                  record(1700000060, 4, 201, hex("e2 ff ff ff")), hex("00")});
        const auto samples = tandrel::app::scan_rssi_samples(log);
        const auto values = tandrel::app::scan_rssi(log);
        QCOMPARE(values, (std::vector<std::int32_t>{-90, -150, -30}));
        // Values and times are separate lists matched by index, so both must come from the same
        // log in the same order.
        RSSIViewDialog dialog(nullptr, values, std::nullopt,
                              tandrel::app::rssi_sample_times(log, samples));
        const QList<QPointF> points = dialog.chart()->series()->points();
        QCOMPARE(points.size(), 3);
        for (qsizetype i = 0; i < points.size(); ++i) {
            // The x axis counts samples from 1, and sample_tip below takes the same number: 3
            // means the third value, -30, dated by the second record.
            QCOMPARE(points[i].x(), double(i + 1));
            QCOMPARE(points[i].y(), double(values[static_cast<std::size_t>(i)]));
        }
        QCOMPARE(dialog.chart()->stats_text(),
                 QString("Count: 3   Min: -150 dBm   Median: -90 dBm   Max: -30 dBm"));
        QCOMPARE(dialog.chart()->sample_tip(3),
                 QString("Sample 3: -30 dBm\n2023-11-14 22:14:20 UTC"));

        // Loading new values replaces the chart's data too.
        dialog.load_rssi_values({-100, -101});
        QCOMPARE(dialog.chart()->series()->points().size(), 2);
        QCOMPARE(dialog.chart()->stats_text(),
                 QString("Count: 2   Min: -101 dBm   Median: -100.5 dBm   Max: -100 dBm"));
    }

    void save_without_values_says_so() {
        RSSIViewDialog dialog;
        BoxSeen seen;
        ModalAnswer answer(accept_box(seen));
        // The direct call blocks in the message box until the timer accepts it, so the answer has
        // to be set up before the click and is already done when this returns.
        QMetaObject::invokeMethod(dialog.findChild<QPushButton*>("btnSave"), "click",
                                  Qt::DirectConnection);
        QVERIFY(answer.answered());
        QCOMPARE(seen.title, QString("Error"));
        QCOMPARE(seen.text, QString("No RSSI data!"));
    }

    void save_through_the_file_dialog() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString log_path = dir.filePath("run.bin");
        // The log path is what the proposed name run.log is made from; it has no part in where the
        // file finally goes.
        RSSIViewDialog dialog(nullptr, {-90, -45}, log_path);
        dialog.show();
        const QString target = dir.filePath("chosen.txt");
        QString title;
        QStringList filters;
        QString proposed;
        BoxSeen seen;
        // Both answers wait at once: this one passes over the file dialog, and the one below
        // passes over the message box that follows it.
        ModalAnswer box(accept_box(seen));
        ModalAnswer file_dialog([&](QWidget* w) {
            auto* fd = qobject_cast<QFileDialog*>(w);
            if (fd == nullptr) return false;
            title = fd->windowTitle();
            filters = fd->nameFilters();
            // Taken before the selection changes, as it would otherwise show the chosen target and
            // not the proposal.
            proposed = fd->selectedFiles().value(0);
            tandrel::test::select_file(fd, target);
            QMetaObject::invokeMethod(fd, "accept", Qt::DirectConnection);
            return true;
        });
        dialog.save_file();
        QCOMPARE(title, QString("Save RSSI Log As"));
        QCOMPARE(filters, QStringList({"Text Log (*.log)", "Text Log (*.txt)"}));
        QCOMPARE(proposed, dir.filePath("run.log"));
        // Keeps the event loop running for a while, so the check also holds if the message box is
        // shown only after save_file has returned.
        QTRY_VERIFY(box.answered());
        QCOMPARE(seen.title, QString("Info"));
        QCOMPARE(seen.text, QString("chosen.txt saved successfully"));
        QCOMPARE(read_all(target), QByteArray("-90\n-45"));
        QVERIFY(dialog.isVisible());
    }

    void failed_save_is_reported() {
        QTemporaryDir dir;
        RSSIViewDialog dialog(nullptr, {-90});
        BoxSeen seen;
        ModalAnswer box(accept_box(seen));
        // The folder "missing" is never created, so the file cannot be opened. The message must
        // name the file without its folder and add a reason after the line break.
        dialog.save_to(dir.filePath("missing/rssi.log"));
        QVERIFY(box.answered());
        QCOMPARE(seen.title, QString("Error"));
        QVERIFY2(seen.text.startsWith("Saving rssi.log failed:\n"), qPrintable(seen.text));
        QVERIFY(seen.text.size() > QString("Saving rssi.log failed:\n").size());
    }

    void chart_exports_as_png() {
        QTemporaryDir dir;
        RSSIViewDialog dialog(nullptr, {-90, -80, -120});
        // The dialog is shown first so that the layout gives the chart view its real size, which
        // the exported image must match.
        dialog.show();
        BoxSeen seen;
        ModalAnswer box(accept_box(seen));
        const QString path = dir.filePath("rssi.png");
        dialog.export_chart_to(path);
        QCOMPARE(seen.text, QString("rssi.png saved successfully"));
        const QImage image(path, "png");
        QVERIFY(!image.isNull());
        QCOMPARE(image.size(), dialog.chart()->findChild<QChartView*>()->size());
    }

    void loader_delivers_only_the_latest_load() {
        QTemporaryDir dir;
        const QString first = dir.filePath("first.bin");
        const QString second = dir.filePath("second.bin");
        // Each file is closed at the end of its pass, so its content is on disk before any load
        // starts.
        for (const auto& [path, content] :
             {std::pair{first, QByteArray("one")}, std::pair{second, QByteArray("two")}}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        tandrel::app::LogFileLoader loader;
        // The spies record only what is emitted after they are connected, so they come before the
        // first load.
        QSignalSpy loaded(&loader, &tandrel::app::LogFileLoader::loaded);
        QSignalSpy failed(&loader, &tandrel::app::LogFileLoader::failed);
        loader.load(first);
        // Asked for before the event loop has run again, so the first result cannot have been
        // delivered yet. It must be dropped, leaving one signal, with the path and content of the
        // second file.
        loader.load(second);
        QTRY_VERIFY(!loader.busy());
        QCOMPARE(loaded.size(), 1);
        QCOMPARE(loaded[0][0].toString(), second);
        QCOMPARE(loaded[0][1].toByteArray(), QByteArray("two"));
        QCOMPARE(failed.size(), 0);

        // The same loader is used again, which shows that a finished load does not block a later
        // one. The failed signal carries the error text as its second argument.
        loader.load(dir.filePath("missing.bin"));
        QTRY_COMPARE(failed.size(), 1);
        QCOMPARE(failed[0][1].toString(), QString("No such file or directory"));
    }
};

// Creates the QApplication before the test object, which the widgets in these tests need.
QTEST_MAIN(RssiDialogTest)
#include "rssi_dialog_test.moc"
