#pragma once
// The local time of the activity log's stamps (local_time.cpp, local_time_win32.cpp).
#include <ctime>

#include <QString>

namespace tandrel::app {

std::tm local_tm(std::time_t when);
// The zone of `local` (the local time of `when`), short: "CET", "UTC" on Linux; Windows has only
// long names ("W. Europe Standard Time"), so there it is the offset: "UTC+01:00".
QString local_zone_text(const std::tm& local, std::time_t when);

}  // namespace tandrel::app
