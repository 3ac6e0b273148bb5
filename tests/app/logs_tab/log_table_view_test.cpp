// Row and column sizing of the log table: rows on screen fit their detail lines, whichever part
// of the log is scrolled into view, and the Detail column takes the remaining width.
#include <QHeaderView>
#include <QScrollBar>
#include <QTableView>
#include <QtTest>

#include "app/logs_tab/log_filter_model.h"
#include "app/logs_tab/log_table_model.h"
#include "app/logs_tab/log_table_view.h"
#include "tests/devlog/test_support.h"

using namespace devlog_test;

namespace {

// A states dump: 11 detail lines.
Bytes dump() {
    return record(0, 44, 13, Bytes(44, 1));
}

QByteArray qbytes(const Bytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()));
}

}  // namespace

class LogTableViewTest : public QObject {
    Q_OBJECT

  private slots:
    void rows_on_screen_fit_their_contents() {
        Bytes log = dump();
        for (int i = 0; i < 2000; ++i) log = concat({log, record(0, 0, 50)});
        log = concat({log, dump(), record(0, 0, 50)});

        tandrel::app::LogTableModel model;
        tandrel::app::LogFilterModel filter;
        filter.setSourceModel(&model);
        QTableView view;
        view.resize(800, 400);
        view.setModel(&filter);
        tandrel::app::LogRowFitter fitter(&view);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));

        model.set_log(qbytes(log));
        tandrel::app::fit_log_columns(view);
        const int line = view.fontMetrics().lineSpacing();
        QTRY_VERIFY(view.rowHeight(0) >= 11 * line);
        QVERIFY(view.rowHeight(1) < 2 * line);

        // The last dump is far off screen; scrolling to it sizes it.
        const int last_dump = model.rowCount() - 2;
        QVERIFY(view.rowHeight(last_dump) < 11 * line);
        view.scrollTo(filter.index(last_dump, 0), QAbstractItemView::PositionAtTop);
        QTRY_VERIFY(view.rowHeight(last_dump) >= 11 * line);

        QCOMPARE(view.horizontalHeader()->sectionResizeMode(2), QHeaderView::Stretch);
        QVERIFY(view.columnWidth(0) >=
                view.fontMetrics().horizontalAdvance("1970-01-01 00:00:00 UTC"));

        // Filtering resets the view; the first dump is on screen again and fits.
        filter.set_filter_text("states");
        QCOMPARE(filter.rowCount(), 2);
        QTRY_VERIFY(view.rowHeight(0) >= 11 * line && view.rowHeight(1) >= 11 * line);
    }
};

QTEST_MAIN(LogTableViewTest)
#include "log_table_view_test.moc"
