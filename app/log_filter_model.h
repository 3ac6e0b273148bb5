#pragma once
// Shows only the log rows whose time stamp, event name or detail holds the filter text.
#include <QSortFilterProxyModel>
#include <QString>
#include <string>

namespace tandrel::app {

class LogTableModel;

class LogFilterModel : public QSortFilterProxyModel {
    Q_OBJECT

  public:
    explicit LogFilterModel(QObject* parent = nullptr);

    // The source must be a LogTableModel.
    void setSourceModel(QAbstractItemModel* source) override;

    // Case-insensitive substring; an empty text shows every row.
    void set_filter_text(const QString& text);
    const QString& filter_text() const { return _text; }

  protected:
    bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;

  private:
    LogTableModel* _log = nullptr;
    QString _text;
    std::string _needle;  // lower-cased UTF-8 of _text
};

}  // namespace tandrel::app
