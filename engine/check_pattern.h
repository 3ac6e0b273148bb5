#pragma once
// The pattern of a job's check, as a job file or a window field gives it: checked once, where
// the job is read, so a unit never meets a pattern it cannot use. Needs QtCore alone.
#include <QRegularExpression>

#include <optional>
#include <string>

namespace tandrel::engine {

// The longest wait a job may ask for, and the longest pattern it may give.
inline constexpr double MAX_CHECK_WITHIN_S = 3600;
inline constexpr std::size_t MAX_CHECK_PATTERN_BYTES = 1000;

// Why `pattern` cannot be a check (empty, too long, not a regular expression), or nothing.
inline std::optional<std::string> check_pattern_error(const std::string& pattern) {
    if (pattern.empty()) return std::string("the pattern is empty");
    if (pattern.size() > MAX_CHECK_PATTERN_BYTES)
        return "the pattern is longer than " + std::to_string(MAX_CHECK_PATTERN_BYTES) + " bytes";
    const QRegularExpression re(QString::fromStdString(pattern));
    if (!re.isValid())
        return "the pattern is not a regular expression (" + re.errorString().toStdString() +
               " at character " + std::to_string(re.patternErrorOffset()) + ")";
    return std::nullopt;
}

}  // namespace tandrel::engine
