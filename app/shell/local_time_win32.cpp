#include "app/shell/local_time.h"

namespace tandrel::app {

std::tm local_tm(std::time_t when) {
    std::tm tm{};
    localtime_s(&tm, &when);
    return tm;
}

QString local_zone_text(const std::tm& local, std::time_t when) {
    std::tm copy = local;
    // The local wall time read as UTC, minus the instant: the zone's offset, summer time included.
    const long long offset =
        static_cast<long long>(_mkgmtime(&copy)) - static_cast<long long>(when);
    const long long minutes = (offset < 0 ? -offset : offset) / 60;
    if (minutes == 0) return QStringLiteral("UTC");
    return QStringLiteral("UTC%1%2:%3")
        .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
        .arg(minutes / 60, 2, 10, QLatin1Char('0'))
        .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace tandrel::app
