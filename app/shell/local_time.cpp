/*
 * Converts instants with the reentrant localtime_r and lets strftime's %Z name the zone of the
 * broken-down time it filled.
 */
#include "app/shell/local_time.h"

namespace tandrel::app {

std::tm local_tm(std::time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    return tm;
}

QString local_zone_text(const std::tm& local, std::time_t) {
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Z", &local);
    return QString::fromLocal8Bit(buf, static_cast<qsizetype>(n));
}

}  // namespace tandrel::app
