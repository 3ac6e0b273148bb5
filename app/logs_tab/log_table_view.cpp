/*
 * Sizes the log table without touching rows that are off screen. fit_log_columns() is run again
 * for each new log, while LogRowFitter calls fit() on scrolling, on model changes and when the
 * viewport is resized.
 */
#include "app/logs_tab/log_table_view.h"

#include <QAbstractItemModel>
#include <QEvent>
#include <QHeaderView>
#include <QScrollBar>
#include <QTableView>

#include "app/logs_tab/log_table_model.h"

namespace tandrel::app {

namespace {

// Rows sampled when sizing columns: enough to see the widest names and detail lines.
constexpr int COLUMN_SAMPLE_ROWS = 1000;

}  // namespace

void fit_log_columns(QTableView& view) {
    QHeaderView* header = view.horizontalHeader();
    header->setResizeContentsPrecision(COLUMN_SAMPLE_ROWS);
    header->setStretchLastSection(false);
    // After an earlier call Detail is still stretching, so every column goes back to Interactive
    // before being measured.
    for (int c = 0; c < LogTableModel::COLUMN_COUNT; ++c)
        header->setSectionResizeMode(c, QHeaderView::Interactive);
    view.resizeColumnsToContents();
    header->setSectionResizeMode(LogTableModel::DETAIL_COLUMN, QHeaderView::Stretch);
}

LogRowFitter::LogRowFitter(QTableView* view)
    : QObject(view), _view(view), _viewport(view->viewport()) {
    // Scrolling by item puts the top row's upper edge at the viewport's top, which lets fit()
    // count heights from 0.
    _view->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    _view->setWordWrap(false);
    connect(_view->verticalScrollBar(), &QScrollBar::valueChanged, this, &LogRowFitter::fit);
    if (QAbstractItemModel* model = _view->model()) {
        // Queued, so that fit() runs from the event loop, after the view has handled the change
        // itself.
        connect(model, &QAbstractItemModel::modelReset, this, &LogRowFitter::fit,
                Qt::QueuedConnection);
        connect(model, &QAbstractItemModel::layoutChanged, this, &LogRowFitter::fit,
                Qt::QueuedConnection);
        connect(model, &QAbstractItemModel::rowsInserted, this, &LogRowFitter::fit,
                Qt::QueuedConnection);
        connect(model, &QAbstractItemModel::rowsRemoved, this, &LogRowFitter::fit,
                Qt::QueuedConnection);
    }
    // A taller viewport uncovers rows without the scroll bar having to move, so resizes are
    // watched too.
    _view->viewport()->installEventFilter(this);
}

void LogRowFitter::fit() {
    const QAbstractItemModel* model = _view->model();
    if (model == nullptr) return;
    const int rows = model->rowCount();
    const int height = _view->viewport()->height();
    // rowAt() gives -1 when no row lies there, as in an empty table.
    int row = _view->rowAt(0);
    if (row < 0) row = 0;
    // Fit downwards until the screen is full: a fitted row may grow and push later rows off.
    int y = 0;
    // In a viewport 100 pixels high, rows fitted to 30, 50 and 30 bring y to 30, 80 and 110, and
    // the loop stops after the third.
    for (; row < rows && y < height; ++row) {
        _view->resizeRowToContents(row);
        y += _view->rowHeight(row);
    }
}

bool LogRowFitter::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _viewport && event->type() == QEvent::Resize) fit();
    return QObject::eventFilter(watched, event);
}

}  // namespace tandrel::app
