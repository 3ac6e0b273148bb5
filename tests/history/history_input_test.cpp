// What the history reads from outside: run lines being imported, and the database address.
#include "history/database_address.h"
#include "history/history_error.h"
#include "history/history_store.h"
#include "history/run_json.h"
#include "tests/history/history_test_support.h"
#include "tests/history/pg_cluster.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <libpq-fe.h>

using namespace tandrel::history;
using namespace tandrel::history::testing;
using ::testing::HasSubstr;

namespace {

ParsedLines read_lines(const QTemporaryDir& dir, const std::string& text) {
    const QString file = dir.filePath("unit-3a00f2c41b.jsonl");
    QFile f(file);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QByteArray::fromStdString(text + "\n"));
    f.close();
    return read_run_lines(file);
}

// A number that no field can hold is a skipped line with its reason, never a wrapped value.
TEST(HistoryImport, NumbersOutOfRangeAreRefusedLineByLine) {
    ensure_application();
    QTemporaryDir dir;
    const std::string old_line =
        R"({"module_id":"3a00f2c41b","started":"2026-11-02T10:00:00.000Z","result":"programmed")";
    const std::string new_line =
        R"({"run_uuid":"6b1f0c9e-1111-4a59-9d55-2f6d9a1e7b30","module_id":"3a00f2c41b","started":"2026-11-02T10:00:00.000Z","ended":"2026-11-02T10:00:30.000Z","result":"pass")";
    struct Case {
        std::string line;
        const char* error;  // empty: imported
        qint64 duration_ms;
        qint64 size;
        int retries;
    } cases[] = {
        {old_line + R"(,"duration_s":12.5,"retries":2,"images":[{"kind":"k","size":10}]})", "",
         12500, 10, 2},
        {old_line + R"(,"duration_s":1e300})", "\"duration_s\"", 0, 0, 0},
        {old_line + R"(,"duration_s":-3})", "\"duration_s\"", 0, 0, 0},
        {old_line + R"(,"images":[{"kind":"k","size":1e300}]})", "\"size\"", 0, 0, 0},
        {old_line + R"(,"images":[{"kind":"k","size":-2}]})", "\"size\"", 0, 0, 0},
        {old_line + R"(,"retries":4294967297})", "\"retries\"", 0, 0, 0},
        {new_line + R"(,"duration_ms":30000,"retries":1,"images":[{"role":"r","size":-1}]})", "",
         30000, -1, 1},
        {new_line + R"(,"duration_ms":9223372036854775808})", "\"duration_ms\"", 0, 0, 0},
        {new_line + R"(,"duration_ms":-1})", "\"duration_ms\"", 0, 0, 0},
        {new_line + R"(,"duration_ms":1e19})", "\"duration_ms\"", 0, 0, 0},
        {new_line + R"(,"images":[{"role":"r","size":10.5}]})", "\"size\"", 0, 0, 0},
        {new_line + R"(,"retries":-1e300})", "\"retries\"", 0, 0, 0},
        {new_line + R"(,"retries":1e400})", "skipped", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const ParsedLines parsed = read_lines(dir, c.line);
        if (*c.error) {
            EXPECT_TRUE(parsed.runs.empty());
            ASSERT_EQ(parsed.errors.size(), 1u);
            EXPECT_THAT(parsed.errors[0].toStdString(), HasSubstr(":1: skipped"));
            EXPECT_THAT(parsed.errors[0].toStdString(), HasSubstr(c.error));
            continue;
        }
        ASSERT_EQ(parsed.runs.size(), 1u)
            << (parsed.errors.empty() ? "" : parsed.errors[0].toStdString());
        const tandrel::history::Run& run = parsed.runs[0];
        EXPECT_EQ(run.duration_ms, c.duration_ms);
        EXPECT_EQ(run.retries, c.retries);
        ASSERT_EQ(run.images.size(), 1u);
        EXPECT_EQ(run.images[0].size, c.size);
    }
}

// What libpq's own parser says about the same text.
struct Libpq {
    bool ok = false;
    std::map<std::string, std::string> values;
};
Libpq libpq_reads(const QString& text) {
    Libpq r;
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(text.toUtf8().constData(), &error);
    if (error) PQfreemem(error);
    if (!options) return r;
    r.ok = true;
    for (const PQconninfoOption* o = options; o->keyword; ++o)
        if (o->val) r.values[o->keyword] = o->val;
    PQconninfoFree(options);
    return r;
}

// Where the old reading and libpq's differ, the address means what libpq says, or is refused.
TEST(HistoryAddress, MeansWhatLibpqReadsOrIsRefused) {
    const char* read[] = {
        "postgresql://user:p@ss@db/h",           // the first '@' ends the user part
        "postgresql://db?application_name=a@b",  // an '@' after a '?' still ends the user part
        "postgresql://line@h:05432/d",
        "postgresql://line@/history?host=/run/pg&sslmode=require",
    };
    for (const char* text : read) {
        SCOPED_TRACE(text);
        Libpq pq = libpq_reads(text);
        ASSERT_TRUE(pq.ok);
        const ServerAddress a = parse_server_address(text, "test");
        EXPECT_EQ(a.host.toStdString(), pq.values["host"]);
        EXPECT_EQ(a.user.toStdString(), pq.values["user"]);
        EXPECT_EQ(a.database.toStdString(), pq.values["dbname"]);
        EXPECT_EQ(a.password.toStdString(), pq.values["password"]);
        EXPECT_EQ(a.port, pq.values.count("port") ? std::stoi(pq.values["port"]) : 5432);
    }
    const struct {
        const char* text;
        const char* why;
    } refused[] = {
        {"postgresql://h/d?sslmode=re%zzquire", "invalid percent-encoded token"},
        {"postgresql://h/d?application_name=a=b", "extra key/value separator"},
        {"POSTGRESQL://h/d", "does not start with postgresql://"},
        {"postgresql://h/d?application_name=a%3Bb", "';' in the parameter \"application_name\""},
        {"postgresql://h/d?hostaddr=10.0.0.1", "\"hostaddr\", which is not used here"},
        {"postgresql://h/d?port=12,13", "several hosts"},
        {"postgresql://h:0/d", "not a number from 1 to 65535"},
        {"postgresql://h/d?application_name=%ff", "\"application_name\" that is not UTF-8 text"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.text);
        try {
            parse_server_address(c.text, "test");
            ADD_FAILURE() << "accepted";
        } catch (const HistoryError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.why));
            EXPECT_THAT(e.what(), HasSubstr("The history database address in test"));
        }
    }
    // libpq quotes the whole address in some messages; a password in it is not repeated.
    try {
        parse_server_address("postgresql://u:se-cret@[::1/d", "test");
        ADD_FAILURE() << "accepted";
    } catch (const HistoryError& e) {
        EXPECT_THAT(e.what(), HasSubstr("IPv6 host address"));
        EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("se-cret")));
    }
}

class HistoryAddressSettings : public ::testing::Test {
  protected:
    void SetUp() override {
        ensure_application();
        qputenv("HOME", dir.path().toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", dir.filePath("config").toLocal8Bit());
        qunsetenv("TANDREL_HISTORY_DATABASE");
    }
    void TearDown() override { qunsetenv("TANDREL_HISTORY_DATABASE"); }
    void write_setting(const QString& address) {
        QDir().mkpath(dir.filePath("config/Zentrik"));
        QFile f(dir.filePath("config/Zentrik/Tandrel.conf"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("[history]\ndatabase=" + address.toUtf8() + "\n");
    }
    QTemporaryDir dir;
};

// However a password is written into the settings file, it is refused there.
TEST_F(HistoryAddressSettings, NoFormOfPasswordPassesFromTheSettingsFile) {
    for (const char* address :
         {"postgresql://line:secret@db/history", "postgresql://line@db/history?password=secret",
          "postgresql://line@db/history?pass%77ord=secret"}) {
        SCOPED_TRACE(address);
        write_setting(address);
        try {
            configured_server();
            ADD_FAILURE() << "accepted";
        } catch (const HistoryError& error) {
            EXPECT_THAT(error.what(), HasSubstr("carries a password"));
            EXPECT_THAT(error.what(), HasSubstr("~/.pgpass"));
            EXPECT_THAT(error.what(), ::testing::Not(HasSubstr("secret")));
        }
    }
    // The environment may carry one.
    qputenv("TANDREL_HISTORY_DATABASE", "postgresql://line:secret@db2/h");
    EXPECT_EQ(configured_server()->password, "secret");
}

// A parameter value that spells out a password reaches the server as that parameter's value: the
// sign-in still needs the right password in ~/.pgpass.
TEST(HistoryAddressServer, APasswordHiddenInAParameterSignsNobodyIn) {
    ensure_application();
    PgCluster cluster;
    const QString socket = cluster.address().host;
    cluster.use_password("not-the-password");
    for (const char* parameter : {"application_name", "options"}) {
        SCOPED_TRACE(parameter);
        const QString text = QString("postgresql://") + PgCluster::USER +
                             "@/history?host=" + socket + "&" + parameter + "=x%20password%3D" +
                             PgCluster::PASSWORD;
        const ServerAddress address = parse_server_address(text, "the test");
        EXPECT_TRUE(address.password.isEmpty());
        try {
            HistoryStore::open_server(address);
            ADD_FAILURE() << "signed in with the password from the parameter";
        } catch (const HistoryUnreachable& error) {
            ADD_FAILURE() << error.what();
        } catch (const HistoryError& error) {
            EXPECT_THAT(error.what(), HasSubstr("refused the sign-in"));
        }
    }
    cluster.use_password(PgCluster::PASSWORD);
    const QString text = QString("postgresql://") + PgCluster::USER + "@/history?host=" + socket +
                         "&application_name=it%27s%20a%20%5C%20test";
    EXPECT_NO_THROW(HistoryStore::open_server(parse_server_address(text, "the test")));
}

}  // namespace
