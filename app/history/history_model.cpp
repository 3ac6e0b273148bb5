#include "app/history/history_model.h"


namespace tandrel::app {

HistoryRunModel::HistoryRunModel(QObject* parent) : QAbstractTableModel(parent) {}

void HistoryRunModel::reset_runs(std::vector<history::RunSummary> runs, bool more) {
    beginResetModel();
    _runs = std::move(runs);
    _more = more;
    _asked = false;
    endResetModel();
}

void HistoryRunModel::append_runs(const std::vector<history::RunSummary>& runs, bool more) {
    _asked = false;
    _more = more;
    if (runs.empty()) return;
    beginInsertRows({}, int(_runs.size()), int(_runs.size() + runs.size()) - 1);
    _runs.insert(_runs.end(), runs.begin(), runs.end());
    endInsertRows();
}

void HistoryRunModel::stop_fetching() {
    _asked = false;
    _more = false;
}

int HistoryRunModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(_runs.size());
}

int HistoryRunModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

QVariant HistoryRunModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(_runs.size())) return {};
    const history::RunSummary& run = _runs[size_t(index.row())];
    if (role == Qt::TextAlignmentRole && index.column() == DURATION)
        return int(Qt::AlignRight | Qt::AlignVCenter);
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
    switch (index.column()) {
    case STARTED: return run.started.toLocalTime().toString("yyyy-MM-dd HH:mm:ss");
    case MODULE_ID: return run.module_id;
    case REGISTRATION_CODE: return run.registration_code;
    case RESULT: return run.result;
    case STATION: return run.station;
    case SLOT: return run.slot;
    case TOOL: return run.tool;
    case DURATION: return QString::number(double(run.duration_ms) / 1000.0, 'f', 1) + " s";
    case ERROR_TEXT: return run.error_text;
    default: return {};
    }
}

QVariant HistoryRunModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    static const char* const titles[COLUMN_COUNT] = {"Started", "Module ID", "Registration code",
                                                     "Result", "Station", "Slot", "Tool",
                                                     "Duration", "Error"};
    return section >= 0 && section < COLUMN_COUNT ? QString(titles[section]) : QVariant();
}

bool HistoryRunModel::canFetchMore(const QModelIndex& parent) const {
    return !parent.isValid() && _more && !_asked;
}

void HistoryRunModel::fetchMore(const QModelIndex& parent) {
    if (parent.isValid() || !_more || _asked || _runs.empty()) return;
    _asked = true;
    emit more_wanted(history::cursor_after(_runs.back()));
}

}  // namespace tandrel::app
