#pragma once
// The decoded device log as a table: one row per entry, columns Timestamp, Log Code, Detail.
#include <QAbstractTableModel>
#include <QByteArray>
#include <QString>
#include <optional>
#include <string>

#include "app/logs_tab/log_index.h"
#include "tools/devlog/log_entry.h"

namespace tandrel::app {

// The text a cell shows for an entry field; an absent field shows as "None".
QString log_cell_text(const std::optional<std::string>& field);

// Keeps the raw bytes and where each record starts, and decodes only the rows the view asks
// for: a log of a million entries is then ready to show as soon as its headers are walked.
class LogTableModel : public QAbstractTableModel {
    Q_OBJECT

  public:
    enum Column { TIMESTAMP_COLUMN = 0, LOG_CODE_COLUMN = 1, DETAIL_COLUMN = 2, COLUMN_COUNT = 3 };

    explicit LogTableModel(QObject* parent = nullptr);

    // Replaces the log (an empty one empties the table).
    void set_log(const QByteArray& bytes);
    const QByteArray& log_bytes() const { return _bytes; }

    // The decoded entry of a row; the same as decode_log's entry at that position.
    const devlog::LogEntry& entry(int row) const;
    // The cell text of a row's field as the table shows it.
    QString cell_text(int row, int column) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

  private:
    QByteArray _bytes;
    LogIndex _index;
    // A view asks for every column and several roles of a row in a row: decode it once.
    mutable int _cached_row = -1;
    mutable devlog::LogEntry _cached_entry;
};

}  // namespace tandrel::app
