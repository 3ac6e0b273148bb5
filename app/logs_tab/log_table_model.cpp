/*
 * Serves a raw device log as table cells, decoding a record only when one of its cells is asked
 * for. set_log() stores the bytes and indexes the record starts; data() goes through cell_text()
 * to entry(), which decodes from the start of that row. The row decoded last stays cached, so
 * further columns and roles of it cost nothing more.
 */
#include "app/logs_tab/log_table_model.h"

#include <span>

#include "common/qt_text.h"
#include "tools/devlog/log_decoder.h"

namespace tandrel::app {

QString log_cell_text(const std::optional<std::string>& field) {
    if (!field) return QStringLiteral("None");
    return QString::fromStdString(*field);
}

LogTableModel::LogTableModel(QObject* parent) : QAbstractTableModel(parent) {}

void LogTableModel::set_log(const QByteArray& bytes) {
    beginResetModel();
    _bytes = bytes;
    // The starts are offsets into _bytes, so the two must change together.
    _index = index_log(byte_span(_bytes));
    // The cache is keyed by row number alone; left as it was, it would show an entry of the
    // previous log.
    _cached_row = -1;
    endResetModel();
}

// The reader gets everything from the row's start to the end of the log and is asked for one entry
// only. The returned reference points at the cache, so a call for another row overwrites what it
// refers to. A row outside the index makes at() throw.
const devlog::LogEntry& LogTableModel::entry(int row) const {
    if (row != _cached_row) {
        const auto start = _index.starts.at(static_cast<std::size_t>(row));
        devlog::LogReader reader(byte_span(_bytes).subspan(start));
        if (!reader.next(_cached_entry)) _cached_entry = {};
        _cached_row = row;
    }
    return _cached_entry;
}

QString LogTableModel::cell_text(int row, int column) const {
    const auto& e = entry(row);
    switch (column) {
        case TIMESTAMP_COLUMN:
            return log_cell_text(e.timestamp);
        case LOG_CODE_COLUMN:
            return log_cell_text(e.key);
        case DETAIL_COLUMN:
            return log_cell_text(e.detail);
        default:
            return {};
    }
}

// Entries have no children, so a valid parent has no rows.
int LogTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(_index.size());
}

int LogTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

QVariant LogTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= COLUMN_COUNT) return {};
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            return cell_text(index.row(), index.column());
        case Qt::TextAlignmentRole:
            // Multi-line details make tall rows; keep every cell's first line level.
            return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignTop));
        default:
            return {};
    }
}

QVariant LogTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole) return {};
    // Entry numbers count from 1: row 0 is headed 1.
    if (orientation == Qt::Vertical) return section + 1;
    switch (section) {
        case TIMESTAMP_COLUMN:
            return QStringLiteral("Timestamp");
        case LOG_CODE_COLUMN:
            return QStringLiteral("Log Code");
        case DETAIL_COLUMN:
            return QStringLiteral("Detail");
        default:
            return {};
    }
}

}  // namespace tandrel::app
