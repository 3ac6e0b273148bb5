/*
 * Works out where the history is stored: a PostgreSQL server taken from the environment or the
 * settings, or a local SQLite path. configured_server() picks the source and hands its text to
 * parse_server_address(), which cuts the address apart from the outside in and then lets the query
 * parameters override what it found. Problems are thrown as HistoryError, with the origin of the
 * address in the message.
 */
#include "history/database_address.h"

#include "common/settings_identity.h"
#include "history/history_error.h"

#include <QDir>
#include <QSettings>
#include <QUrl>

namespace tandrel::history {

// Fills the gaps for the reader: with user "ann", no host and no database it gives
// "ann@localhost:5432/ann". The password never appears.
QString ServerAddress::display() const {
    QString where = host.isEmpty() ? QString("localhost") : host;
    return QString("%1@%2:%3/%4")
        .arg(user.isEmpty() ? QString("(login name)") : user, where)
        .arg(port)
        .arg(database.isEmpty() ? (user.isEmpty() ? QString("(login name)") : user) : database);
}

namespace {

// Applied to parts after they are split, so an encoded delimiter such as %40 stays inside its
// part.
QString decode(const QString& part) { return QUrl::fromPercentEncoding(part.toUtf8()); }

}  // namespace

ServerAddress parse_server_address(const QString& given, const QString& origin) {
    const QString text = given.trimmed();
    // Only builds the exception; the caller throws it.
    auto fail = [&](const QString& why) -> HistoryError {
        return HistoryError(QString("The history database address in %1 %2. Write it as "
                                    "postgresql://user@host:port/database (a socket folder as "
                                    "?host=/folder).")
                                .arg(origin, why));
    };
    // Stays null unless a scheme matches, which tells a wrong scheme from an address with nothing
    // after it.
    QString rest;
    for (const char* scheme : {"postgresql://", "postgres://"})
        if (text.startsWith(scheme, Qt::CaseInsensitive)) rest = text.mid(int(strlen(scheme)));
    if (rest.isNull()) throw fail("does not start with postgresql://");

    ServerAddress address;
    QString query;
    // The query is cut off first, so the slash in "?host=/folder" is not taken for the start of
    // the path.
    if (const int q = int(rest.indexOf('?')); q >= 0) {
        query = rest.mid(q + 1);
        rest = rest.left(q);
    }
    QString path;
    if (const int slash = int(rest.indexOf('/')); slash >= 0) {
        path = rest.mid(slash + 1);
        rest = rest.left(slash);
    }
    // The last '@' ends the user part and the first ':' splits it: "ann:p@x@db" gives user "ann",
    // password "p@x" and host "db".
    if (const int at = int(rest.lastIndexOf('@')); at >= 0) {
        const QString user_info = rest.left(at);
        rest = rest.mid(at + 1);
        const int colon = int(user_info.indexOf(':'));
        address.user = decode(colon >= 0 ? user_info.left(colon) : user_info);
        if (colon >= 0) address.password = decode(user_info.mid(colon + 1));
    }
    if (rest.contains(',')) throw fail("names several hosts; give one");
    QString port_text;
    // Brackets keep the colons of an IPv6 address apart from the port: "[::1]:5433" gives host
    // "::1" and port 5433.
    if (rest.startsWith('[')) {
        const int close = int(rest.indexOf(']'));
        if (close < 0) throw fail("has an unclosed [ in the host");
        address.host = rest.mid(1, close - 1);
        if (rest.mid(close + 1).startsWith(':')) port_text = rest.mid(close + 2);
    } else {
        const int colon = int(rest.indexOf(':'));
        address.host = decode(colon >= 0 ? rest.left(colon) : rest);
        if (colon >= 0) port_text = rest.mid(colon + 1);
    }
    // Serves both the host part and the "port" parameter. An empty "?port=" is refused, while a
    // bare colon after the host keeps 5432.
    auto set_port = [&](const QString& value) {
        bool ok = false;
        const int port = value.toInt(&ok);
        if (!ok || port < 1 || port > 65535)
            throw fail(QString("has the port \"%1\", which is not a number from 1 to 65535")
                           .arg(value));
        address.port = port;
    };
    if (!port_text.isEmpty()) set_port(port_text);
    address.database = decode(path);
    if (address.database.contains('/')) throw fail("has a database name with a '/'");

    for (const QString& pair : query.split('&', Qt::SkipEmptyParts)) {
        const int eq = int(pair.indexOf('='));
        if (eq <= 0) throw fail(QString("has the parameter \"%1\" without a value").arg(pair));
        const QString name = decode(pair.left(eq));
        const QString value = decode(pair.mid(eq + 1));
        if (name == "host") address.host = value;
        else if (name == "port") set_port(value);
        else if (name == "user") address.user = value;
        else if (name == "dbname") address.database = value;
        else if (name == "password") address.password = value;
        else if (name == "sslmode" || name == "connect_timeout" || name == "application_name" ||
                 name == "sslrootcert" || name == "sslcert" || name == "sslkey" ||
                 name == "target_session_attrs" || name == "options" || name == "passfile")
            address.options.emplace_back(name, value);
        else
            throw fail(QString("has the parameter \"%1\", which is not used here").arg(name));
    }
    // The address as given, with any password cut out, for messages and logs.
    address.text = text;
    if (!address.password.isEmpty()) address.text = "postgresql://" + address.display();
    return address;
}

std::optional<ServerAddress> configured_server() {
    const QString from_environment = qEnvironmentVariable(ENVIRONMENT_VARIABLE).trimmed();
    // A variable holding only spaces counts as unset. A malformed one throws and does not fall
    // back to the setting.
    if (!from_environment.isEmpty())
        return parse_server_address(from_environment,
                                    QString("the environment variable %1").arg(ENVIRONMENT_VARIABLE));
    QSettings settings(app::SETTINGS_ORGANISATION, app::SETTINGS_APPLICATION);
    const QString text = settings.value(SETTING_KEY).toString().trimmed();
    if (text.isEmpty()) return std::nullopt;
    const QString origin = QString("the setting %1 of %2").arg(SETTING_KEY, settings.fileName());
    ServerAddress address = parse_server_address(text, origin);
    // Checked on the parsed address, so a "?password=" parameter is caught too. The environment
    // variable may carry a password.
    if (!address.password.isEmpty())
        throw HistoryError(QString("The history database address in %1 carries a password. "
                                   "Remove it from the settings file and put it in ~/.pgpass "
                                   "(mode 0600) instead.")
                               .arg(origin));
    return address;
}

QString default_local_path() {
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored like an empty one, so the result does not depend on the
    // working directory. The path is only computed; no folder is created here.
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + "/.local/share";
    return base + "/" + app::SETTINGS_ORGANISATION + "/" + app::SETTINGS_APPLICATION +
           "/history.sqlite3";
}

}  // namespace tandrel::history
