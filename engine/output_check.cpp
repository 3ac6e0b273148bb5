/*
 * Compiles the job's pattern into a matcher and hands it, with the time limit, to the unit's
 * output check.
 */
#include "engine/output_check.h"

#include <QRegularExpression>

#include <memory>

namespace tandrel::engine {

Unit::LineMatcher line_matcher(const std::string& pattern) {
    // Copies of the matcher share this one compiled expression.
    auto re = std::make_shared<const QRegularExpression>(QString::fromStdString(pattern));
    const bool has_version = re->namedCaptureGroups().contains("version");
    return [re, has_version](const std::string& line) -> std::optional<CheckMatch> {
        const QRegularExpressionMatch m = re->match(QString::fromStdString(line));
        if (!m.hasMatch()) return std::nullopt;
        CheckMatch found{line, {}};
        // With "fw (?<version>[0-9.]+)", the line "boot fw 2.1" gives version "2.1".
        if (has_version) found.version = m.captured("version").toStdString();
        return found;
    };
}

void run_check(Unit& unit, const OutputExpect& expect) {
    unit.check_output(line_matcher(expect.pattern), expect.within);
}

}  // namespace tandrel::engine
