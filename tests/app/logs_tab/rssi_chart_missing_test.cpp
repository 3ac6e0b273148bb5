// The RSSI view when its chart module cannot be loaded (missing, or not a module): the values and
// their figures still show, the chart's place says why there is no chart, and Export Chart
// reports that instead of writing a file. TANDREL_RSSI_PLOT_MODULE names the module (see CMake).
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include "app/logs_tab/rssi_chart.h"
#include "app/logs_tab/rssi_view_dialog.h"

using tandrel::app::RSSIViewDialog;

class RssiChartMissingTest : public QObject {
    Q_OBJECT

  private slots:
    void the_view_says_why_and_keeps_the_values() {
        const QString module = qEnvironmentVariable("TANDREL_RSSI_PLOT_MODULE");
        QVERIFY(!module.isEmpty());
        RSSIViewDialog dialog(nullptr, {-90, -45});
        dialog.show();
        QCOMPARE(dialog.findChild<QPlainTextEdit*>("textRSSI")->toPlainText(), QString("-90\n-45"));
        QCOMPARE(dialog.chart()->stats_text(),
                 QString("Count: 2   Min: -90 dBm   Median: -67.5 dBm   Max: -45 dBm"));
        QVERIFY(dialog.chart()->series() == nullptr);
        auto* note = dialog.chart()->findChild<QLabel*>("rssiChartError");
        QVERIFY(note != nullptr);
        QVERIFY(note->isVisible());
        QVERIFY2(note->text().startsWith("The chart cannot be drawn: "), qPrintable(note->text()));
        QVERIFY2(note->text().contains(module), qPrintable(note->text()));

        QTemporaryDir dir;
        const QString path = dir.filePath("rssi.png");
        QString seen;
        QTimer answer;
        connect(&answer, &QTimer::timeout, this, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                seen = box->text();
                box->accept();
                answer.stop();
            }
        });
        answer.start(10);
        dialog.export_chart_to(path);
        QCOMPARE(seen, "Saving rssi.png failed:\n" + note->text());
        QVERIFY(!QFile::exists(path));
    }
};

QTEST_MAIN(RssiChartMissingTest)
#include "rssi_chart_missing_test.moc"
