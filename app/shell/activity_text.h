#pragma once
// Text rules of the activity console that need no widget.
#include <ctime>

#include <QString>
#include <QStringList>

namespace tandrel::app {

// "[2024-05-01 14:03:22 AEST]\t": local time with the zone name the system gives it.
QString activity_time_stamp(std::time_t when);

// Splits at line feeds, dropping carriage returns; every line keeps its line feed and a last
// piece without one is a line too. "a\r\nb" gives "a\n", "b".
QStringList split_activity_lines(const QString& text);

// The status-bar echo keeps at most this many characters, the newest ones: an endless hot-plug
// wait adds a dot every half second.
inline constexpr qsizetype STATUS_ECHO_LIMIT = 200;
QString bounded_status_echo(const QString& text);

// Default name of an activity export: "tandrel_activity_YYYYmmdd_HHMMSS.log" in local time.
QString activity_export_name(std::time_t when);

}  // namespace tandrel::app
