// Arbitrary text as the history database address, against libpq's own reading: what is accepted
// means what libpq reads, and the connection text the database driver builds from it reads back
// the same, with no parameter (a password) that the address did not name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include <QString>
#include <QStringList>

#include <libpq-fe.h>

#include "history/database_address.h"
#include "history/history_error.h"

namespace {

using namespace tandrel::history;

void check(bool condition) {
    if (!condition) std::abort();
}

std::optional<std::map<std::string, std::string>> libpq_reads(const QByteArray& text) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(text.constData(), &error);
    if (error) PQfreemem(error);
    if (!options) return std::nullopt;
    std::map<std::string, std::string> values;
    for (const PQconninfoOption* o = options; o->keyword; ++o)
        if (o->val) values[o->keyword] = o->val;
    PQconninfoFree(options);
    return values;
}

// As Qt's PostgreSQL driver builds its connection text: the named fields quoted, the connect
// options appended with ';' turned into blanks.
QByteArray driver_text(const ServerAddress& a) {
    auto quote = [](QString s) {
        s.replace('\\', QLatin1String("\\\\"));
        s.replace('\'', QLatin1String("\\'"));
        return '\'' + s + '\'';
    };
    QString text;
    if (!a.host.isEmpty()) text += "host=" + quote(a.host);
    if (!a.database.isEmpty()) text += " dbname=" + quote(a.database);
    if (!a.user.isEmpty()) text += " user=" + quote(a.user);
    if (!a.password.isEmpty()) text += " password=" + quote(a.password);
    text += " port=" + quote(QString::number(a.port));
    QStringList options;
    for (const auto& [key, value] : a.options) options << key + "=" + conninfo_value(value);
    if (!options.isEmpty()) text += ' ' + options.join(';').replace(';', ' ');
    return text.toUtf8();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte picks a scheme to put in front, so most inputs reach past it.
    if (size == 0) return 0;
    static const char* const SCHEMES[] = {"postgresql://", "postgres://", ""};
    const QString text = QString::fromUtf8(SCHEMES[data[0] % 3]) +
                         QString::fromUtf8(reinterpret_cast<const char*>(data + 1),
                                           static_cast<qsizetype>(size - 1));
    ServerAddress address;
    try {
        address = parse_server_address(text, "fuzz");
    } catch (const HistoryError&) {
        return 0;
    }
    auto pq = libpq_reads(text.trimmed().toUtf8());
    check(pq.has_value());
    auto value = [&pq](const char* key) { return QString::fromUtf8((*pq)[key]); };
    check(address.host == value("host"));
    check(address.user == value("user"));
    check(address.database == value("dbname"));
    check(address.password == value("password"));
    check(pq->count("port") == 0 || (*pq)["port"].empty() || address.port == value("port").toInt());
    for (const auto& [key, v] : address.options) check(v == value(key.toUtf8().constData()));

    // What the driver hands to libpq holds exactly these parameters.
    const auto passed = libpq_reads(driver_text(address));
    check(passed.has_value());
    std::map<std::string, std::string> expected;
    for (const char* key : {"host", "dbname", "user", "password"})
        if (!value(key).isEmpty()) expected[key] = (*pq)[key];
    expected["port"] = std::to_string(address.port);
    for (const auto& [key, v] : address.options) expected[key.toStdString()] = v.toStdString();
    check(*passed == expected);
    return 0;
}
