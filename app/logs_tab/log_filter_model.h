#pragma once
// Shows only the log rows whose time stamp, event name or detail holds the filter text.
#include <QAbstractProxyModel>
#include <QString>
#include <string>
#include <vector>

namespace tandrel::app {

class LogTableModel;

// A plain row-list proxy rather than QSortFilterProxyModel: that one reports a filter change as
// one removal per run of hidden rows, which a view of a million rows takes minutes to digest.
// Here a filter change is a single reset. Filtered rows keep their entry numbers in the header.
class LogFilterModel : public QAbstractProxyModel {
    Q_OBJECT

  public:
    explicit LogFilterModel(QObject* parent = nullptr);

    // The source must be a LogTableModel.
    void setSourceModel(QAbstractItemModel* source) override;

    // Case-insensitive substring; an empty text shows every row.
    void set_filter_text(const QString& text);
    const QString& filter_text() const { return _text; }

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QModelIndex mapToSource(const QModelIndex& proxy) const override;
    QModelIndex mapFromSource(const QModelIndex& source) const override;

  private:
    bool filtering() const { return !_needle.empty(); }
    void rebuild();

    LogTableModel* _log = nullptr;
    QString _text;
    std::string _needle;     // lower-cased UTF-8 of _text
    std::vector<int> _rows;  // source rows shown while filtering, ascending
};

}  // namespace tandrel::app
