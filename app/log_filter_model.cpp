/*
 * Filters log rows by a substring, ignoring ASCII case. set_filter_text() stores the lower-cased
 * needle and invalidates the filter, after which the base class asks filterAcceptsRow() about the
 * rows; that reads the entries straight from the log model instead of going through data().
 */
#include "app/log_filter_model.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "app/log_table_model.h"

namespace tandrel::app {

namespace {

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Log texts are ASCII (names, hex, numbers); folding ASCII case keeps the search allocation-free.
bool contains_folded(std::string_view haystack, std::string_view lower_needle) {
    // Only the haystack is folded, so the needle must arrive in lower case: "err" finds "ERROR",
    // while "Err" could never match.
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

LogFilterModel::LogFilterModel(QObject* parent) : QSortFilterProxyModel(parent) {}

void LogFilterModel::setSourceModel(QAbstractItemModel* source) {
    // Set before the base class attaches the source, so any filtering this sets off sees the new
    // log. Another model type gives null, and then every row passes.
    _log = qobject_cast<LogTableModel*>(source);
    QSortFilterProxyModel::setSourceModel(source);
}

void LogFilterModel::set_filter_text(const QString& text) {
    if (text == _text) return;
    _text = text;
    _needle = text.toLower().toStdString();
    invalidateFilter();
}

bool LogFilterModel::filterAcceptsRow(int source_row, const QModelIndex& source_parent) const {
    if (_needle.empty() || _log == nullptr || source_parent.isValid()) return true;
    const auto& entry = _log->entry(source_row);
    return field_matches(entry.timestamp, _needle) || field_matches(entry.key, _needle) ||
           field_matches(entry.detail, _needle);
}

}  // namespace tandrel::app
