/*
 * Narrows the log table to the rows that hold the filter text. A new text, a new source and a
 * reset of the source all go through rebuild(), which refills _rows with source row numbers, and
 * the counting and mapping methods read that list. With an empty needle _rows stays empty and rows
 * map one to one. Each change sits between beginResetModel() and endResetModel(), because indexes
 * held by a view do not outlive a new row list.
 */
#include "app/logs_tab/log_filter_model.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "app/logs_tab/log_table_model.h"

namespace tandrel::app {

namespace {

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Log texts are ASCII (names, hex, numbers); folding ASCII case keeps the search allocation-free.
bool contains_folded(std::string_view haystack, std::string_view lower_needle) {
    // Only the haystack is folded here, so a needle with a capital A to Z would never match.
    const auto it =
        std::search(haystack.begin(), haystack.end(), lower_needle.begin(), lower_needle.end(),
                    [](char a, char b) { return ascii_lower(a) == b; });
    return it != haystack.end();
}

bool field_matches(const std::optional<std::string>& field, std::string_view needle) {
    // An absent field shows "None", so the filter finds it by that word too.
    return contains_folded(field ? std::string_view(*field) : std::string_view("None"), needle);
}

}  // namespace

LogFilterModel::LogFilterModel(QObject* parent) : QAbstractProxyModel(parent) {}

void LogFilterModel::setSourceModel(QAbstractItemModel* source) {
    beginResetModel();
    // Without this a replaced source would go on resetting this model and rebuilding its rows.
    if (sourceModel() != nullptr) disconnect(sourceModel(), nullptr, this, nullptr);
    _log = qobject_cast<LogTableModel*>(source);
    QAbstractProxyModel::setSourceModel(source);
    if (source != nullptr) {
        // The log model only ever changes as a whole.
        connect(source, &QAbstractItemModel::modelAboutToBeReset, this,
                &LogFilterModel::beginResetModel);
        // modelReset comes after the source has taken its new log, so rebuild() reads the new
        // entries; the reset it closes was opened by modelAboutToBeReset.
        connect(source, &QAbstractItemModel::modelReset, this, [this] {
            rebuild();
            endResetModel();
        });
    }
    rebuild();
    endResetModel();
}

void LogFilterModel::set_filter_text(const QString& text) {
    if (text == _text) return;
    beginResetModel();
    _text = text;
    _needle = text.toLower().toStdString();
    rebuild();
    endResetModel();
}

// Decodes the whole log once per call while a filter is set. The entry reference is good only
// until another row is asked for, so all three fields are tested before moving on.
void LogFilterModel::rebuild() {
    _rows.clear();
    if (!filtering() || _log == nullptr) return;
    const int rows = _log->rowCount();
    for (int row = 0; row < rows; ++row) {
        const auto& entry = _log->entry(row);
        if (field_matches(entry.timestamp, _needle) || field_matches(entry.key, _needle) ||
            field_matches(entry.detail, _needle))
            _rows.push_back(row);
    }
}

QModelIndex LogFilterModel::index(int row, int column, const QModelIndex& parent) const {
    if (parent.isValid() || row < 0 || column < 0 || row >= rowCount() || column >= columnCount())
        return {};
    return createIndex(row, column);
}

QModelIndex LogFilterModel::parent(const QModelIndex&) const {
    return {};
}

int LogFilterModel::rowCount(const QModelIndex& parent) const {
    if (parent.isValid() || sourceModel() == nullptr) return 0;
    return filtering() ? static_cast<int>(_rows.size()) : sourceModel()->rowCount();
}

int LogFilterModel::columnCount(const QModelIndex& parent) const {
    if (parent.isValid() || sourceModel() == nullptr) return 0;
    return sourceModel()->columnCount();
}

// With _rows = {4, 9}, proxy row 1 is source row 9.
QModelIndex LogFilterModel::mapToSource(const QModelIndex& proxy) const {
    if (!proxy.isValid() || sourceModel() == nullptr) return {};
    const int row = filtering() ? _rows.at(static_cast<std::size_t>(proxy.row())) : proxy.row();
    return sourceModel()->index(row, proxy.column());
}

QModelIndex LogFilterModel::mapFromSource(const QModelIndex& source) const {
    if (!source.isValid()) return {};
    if (!filtering()) return index(source.row(), source.column());
    // The binary search relies on _rows being ascending, as rebuild() leaves it. With {4, 9},
    // source row 9 gives proxy row 1, while source row 5 also lands on 9, differs from it and so
    // counts as hidden.
    const auto it = std::lower_bound(_rows.begin(), _rows.end(), source.row());
    if (it == _rows.end() || *it != source.row()) return {};
    return index(static_cast<int>(it - _rows.begin()), source.column());
}

}  // namespace tandrel::app
