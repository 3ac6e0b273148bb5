/*
 * Builds the stamps, line pieces, status echo and export name that the activity console uses. The
 * functions keep no state: the caller passes in the instant, and both time texts go through
 * local_strftime, so they agree on local time.
 */
#include "app/shell/activity_text.h"

#include "app/shell/local_time.h"

namespace tandrel::app {

namespace {

QString local_strftime(const char* format, std::time_t when) {
    const std::tm tm = local_tm(when);
    char buf[128];
    // strftime returns 0 when the result does not fit, which gives an empty string.
    const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return QString::fromLocal8Bit(buf, static_cast<qsizetype>(n));
}

}  // namespace

QString activity_time_stamp(std::time_t when) {
    return QLatin1Char('[') + local_strftime("%Y-%m-%d %H:%M:%S", when) + QLatin1Char(' ') +
           local_zone_text(local_tm(when), when) + QStringLiteral("]\t");
}

QStringList split_activity_lines(const QString& text) {
    QString clean = text;
    clean.remove(QLatin1Char('\r'));
    QStringList lines;
    qsizetype start = 0;
    while (start < clean.size()) {
        // "a\nb": the feed at 1 gives "a\n" and start 2; then none is found and "b" ends the loop.
        const qsizetype lf = clean.indexOf(QLatin1Char('\n'), start);
        if (lf < 0) {
            lines.append(clean.mid(start));
            break;
        }
        lines.append(clean.mid(start, lf - start + 1));
        start = lf + 1;
    }
    return lines;
}

QString bounded_status_echo(const QString& text) {
    return text.size() <= STATUS_ECHO_LIMIT ? text : text.right(STATUS_ECHO_LIMIT);
}

QString activity_export_name(std::time_t when) {
    return QStringLiteral("tandrel_activity_") + local_strftime("%Y%m%d_%H%M%S", when) +
           QStringLiteral(".log");
}

}  // namespace tandrel::app
