#pragma once
// Where the history lives: the local SQLite file, and the PostgreSQL server a line of stations
// shares when one is configured.
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace tandrel::history {

// A postgresql:// address read as libpq reads it.
struct ServerAddress {
    QString host;  // host name, address, or a Unix-socket folder (starts with '/')
    int port = 5432;
    QString user;
    QString database;
    QString password;                                 // only when the address carried one
    std::vector<std::pair<QString, QString>> options;  // the rest: sslmode, connect_timeout, ...
    QString text;                                     // as given, without the password

    // "user@host:port/database" for messages.
    QString display() const;
};

inline constexpr const char* SETTING_KEY = "history/database";
inline constexpr const char* ENVIRONMENT_VARIABLE = "TANDREL_HISTORY_DATABASE";

// Parses "postgresql://[user[:password]@][host][:port][/database][?name=value&...]" (also
// "postgres://") with libpq's own parser; "?host=/folder" names a socket folder. Throws
// HistoryError naming `origin` for what libpq refuses and for what this program does not use
// (several hosts, parameters other than the ones it passes on).
ServerAddress parse_server_address(const QString& text, const QString& origin);

// A parameter value quoted for a libpq connection string, so that no value can add a parameter of
// its own (the database driver passes its connect options on unquoted).
QString conninfo_value(const QString& value);

// The server from TANDREL_HISTORY_DATABASE, else the setting history/database; nullopt when
// neither is set. A password in the settings file is refused. Throws HistoryError.
std::optional<ServerAddress> configured_server();

// $XDG_DATA_HOME/Zentrik/Tandrel/history.sqlite3 (~/.local/share when XDG_DATA_HOME is unset).
QString default_local_path();

}  // namespace tandrel::history
