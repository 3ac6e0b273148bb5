#include "history/database_address.h"

#include "common/settings_identity.h"
#include "history/history_error.h"

#include <QDir>
#include <QRegularExpression>
#include <QSettings>

#include "tools/device/dynamic_library.h"

#include <libpq-fe.h>

#include <algorithm>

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

// Parameters handed on to the driver as they are; anything else libpq knows is refused, so an
// address cannot turn on something this program does not expect (hostaddr, service files, ...).
const char* const PASSED_ON[] = {
    "sslmode", "connect_timeout",      "application_name", "sslrootcert", "sslcert",
    "sslkey",  "target_session_attrs", "options",          "passfile"};

// libpq's address parser, loaded the first time an address is read: linked in, libpq and the
// TLS, Kerberos and LDAP libraries under it cost every start of the window several milliseconds,
// and most stations never name a server.
struct Libpq {
    decltype(&PQconninfoParse) parse = nullptr;
    decltype(&PQconninfoFree) free_options = nullptr;
    decltype(&PQfreemem) free_memory = nullptr;
    QString error;
};

const Libpq& libpq() {
    static const Libpq loaded = [] {
        Libpq l;
        namespace dynlib = device::dynlib;
        void* lib = dynlib::open_library(TANDREL_LIBPQ_SONAME);
        if (lib) {
            l.parse =
                reinterpret_cast<decltype(l.parse)>(dynlib::find_symbol(lib, "PQconninfoParse"));
            l.free_options = reinterpret_cast<decltype(l.free_options)>(
                dynlib::find_symbol(lib, "PQconninfoFree"));
            l.free_memory =
                reinterpret_cast<decltype(l.free_memory)>(dynlib::find_symbol(lib, "PQfreemem"));
        }
        if (!l.parse || !l.free_options || !l.free_memory) {
            const std::string why = dynlib::load_error();
            l.parse = nullptr;
            l.error = QString("the PostgreSQL client library %1 cannot be loaded (%2)")
                          .arg(TANDREL_LIBPQ_SONAME, QString::fromStdString(why));
        }
        return l;
    }();
    return loaded;
}

struct ConninfoOptions {
    PQconninfoOption* options = nullptr;
    ~ConninfoOptions() {
        if (options) libpq().free_options(options);
    }
};

// libpq quotes the offending part of the address, which may be all of it, password included:
// where the address may hold one, that part is left out of the message.
QString without_quoted_part(const QString& message, const QString& address) {
    if (!address.contains('@') && !address.contains(QLatin1String("password"), Qt::CaseInsensitive))
        return message;
    // The quoted part is the last one, after ": ".
    const qsizetype quoted = message.lastIndexOf(QLatin1String(": \""));
    return quoted < 0 ? message : message.left(quoted);
}

}  // namespace

QString conninfo_value(const QString& value) {
    QString quoted = value;
    quoted.replace('\\', QLatin1String("\\\\"));
    quoted.replace('\'', QLatin1String("\\'"));
    return '\'' + quoted + '\'';
}

ServerAddress parse_server_address(const QString& given, const QString& origin) {
    const QString text = given.trimmed();
    auto fail = [&](const QString& why) -> HistoryError {
        return HistoryError(QString("The history database address in %1 %2. Write it as "
                                    "postgresql://user@host:port/database (a socket folder as "
                                    "?host=/folder).")
                                .arg(origin, why));
    };
    // libpq takes key=value text too; only its URI form is an address here (scheme in lower case,
    // as libpq reads it).
    if (!text.startsWith(QLatin1String("postgresql://")) &&
        !text.startsWith(QLatin1String("postgres://")))
        throw fail("does not start with postgresql://");

    // libpq's own parser, so the address means here what it means to the server connection.
    const Libpq& pq = libpq();
    if (!pq.parse) throw fail("cannot be read: " + pq.error);
    const QByteArray utf8 = text.toUtf8();
    char* error = nullptr;
    ConninfoOptions parsed{pq.parse(utf8.constData(), &error)};
    if (!parsed.options) {
        QString why = error ? QString::fromUtf8(error).trimmed() : QString("out of memory");
        if (error) pq.free_memory(error);
        throw fail(QString("is not read by PostgreSQL (%1)").arg(without_quoted_part(why, text)));
    }

    ServerAddress address;
    auto set_port = [&](const QString& value) {
        bool ok = false;
        const int port = value.toInt(&ok);
        static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
        if (!ok || port < 1 || port > 65535 || !digits.match(value).hasMatch())
            throw fail(
                QString("has the port \"%1\", which is not a number from 1 to 65535").arg(value));
        address.port = port;
    };
    for (const PQconninfoOption* o = parsed.options; o->keyword; ++o) {
        if (!o->val) continue;
        const QString name = QString::fromUtf8(o->keyword);
        const QString value = QString::fromUtf8(o->val);
        // A percent escape can make bytes that are no text; passed on, they would change.
        if (value.toUtf8() != QByteArray(o->val))
            throw fail(QString("has a value of \"%1\" that is not UTF-8 text").arg(name));
        if (name == "host") {
            if (value.contains(',')) throw fail("names several hosts; give one");
            address.host = value;
        } else if (name == "port") {
            if (value.contains(',')) throw fail("names several hosts; give one");
            if (!value.isEmpty()) set_port(value);
        } else if (name == "user") {
            address.user = value;
        } else if (name == "dbname") {
            if (value.contains('/')) throw fail("has a database name with a '/'");
            address.database = value;
        } else if (name == "password") {
            address.password = value;
        } else if (std::find(std::begin(PASSED_ON), std::end(PASSED_ON), name) !=
                   std::end(PASSED_ON)) {
            // The driver turns ';' into a parameter separator before libpq sees the value.
            if (value.contains(';'))
                throw fail(QString("has a ';' in the parameter \"%1\", which the database "
                                   "driver cannot pass on")
                               .arg(name));
            address.options.emplace_back(name, value);
        } else {
            throw fail(QString("has the parameter \"%1\", which is not used here").arg(name));
        }
    }
    // The address as given, with any password cut out, for messages and logs.
    address.text = text;
    if (!address.password.isEmpty()) address.text = "postgresql://" + address.display();
    return address;
}

std::optional<ServerAddress> configured_server() {
    const QString from_environment = qEnvironmentVariable(ENVIRONMENT_VARIABLE).trimmed();
    if (!from_environment.isEmpty())
        return parse_server_address(
            from_environment, QString("the environment variable %1").arg(ENVIRONMENT_VARIABLE));
    QSettings settings(app::SETTINGS_ORGANISATION, app::SETTINGS_APPLICATION);
    const QString text = settings.value(SETTING_KEY).toString().trimmed();
    if (text.isEmpty()) return std::nullopt;
    const QString origin = QString("the setting %1 of %2").arg(SETTING_KEY, settings.fileName());
    ServerAddress address = parse_server_address(text, origin);
    if (!address.password.isEmpty())
        throw HistoryError(QString("The history database address in %1 carries a password. "
                                   "Remove it from the settings file and put it in ~/.pgpass "
                                   "(mode 0600) instead.")
                               .arg(origin));
    return address;
}

QString default_local_path() {
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + "/.local/share";
    return base + "/" + app::SETTINGS_ORGANISATION + "/" + app::SETTINGS_APPLICATION +
           "/history.sqlite3";
}

}  // namespace tandrel::history
