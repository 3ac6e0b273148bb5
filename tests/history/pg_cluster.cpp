/*
 * Runs a private PostgreSQL server in a temporary folder for as long as a PgCluster object lives,
 * and lets tests stop it, freeze it or change who may log in. The constructor creates the cluster,
 * starts it, publishes the password and creates the history database, in that order because each
 * step needs the one before. Server commands go through run, which throws on failure, while freeze
 * and thaw signal the processes directly.
 */
#include "tests/history/pg_cluster.h"

#include "history/history_store.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace tandrel::history::testing {

namespace {

// Tied to major version 15; without these binaries run throws.
const QString BIN = "/usr/lib/postgresql/15/bin/";
// The server refuses to run as root; nobody/nogroup owns the cluster then.
constexpr uid_t UNPRIVILEGED = 65534;

}  // namespace

// The first argument is the program. As root the command is wrapped in setpriv, so only the child
// gives up root and the test process keeps it. The working directory is the cluster's own, since
// the caller's may be closed to the unprivileged user.
void PgCluster::run(const QStringList& arguments) {
    QStringList command = arguments;
    QString program = command.takeFirst();
    if (::geteuid() == 0) {
        command = QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", program} + command;
        program = "setpriv";
    }
    QProcess process;
    process.setWorkingDirectory(_folder);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, command);
    // False covers a program that never started as well as one still running after 120 seconds.
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        throw std::runtime_error(QString("%1 %2 failed: %3")
                                     .arg(program, command.join(' '),
                                          QString::fromLocal8Bit(process.readAll()))
                                     .toStdString());
}

PgCluster::PgCluster() {
    // mkdtemp replaces the X characters in this buffer, so afterwards it holds the real folder
    // name.
    QByteArray pattern = QDir::tempPath().toLocal8Bit() + "/tandrel-pg-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    _folder = QString::fromLocal8Bit(pattern);
    // Unix socket paths are limited to roughly 100 bytes, so a very long temporary path would keep
    // the server from starting.
    _socket_folder = _folder + "/socket";
    QDir().mkpath(_socket_folder);
    const QString password_file = _folder + "/password";
    {
        // The scope closes the file, so the password is on disk before initdb reads it.
        QFile file(password_file);
        file.open(QIODevice::WriteOnly);
        file.write(PASSWORD);
    }
    // mkdtemp makes the folder private to its owner, so without this the unprivileged initdb could
    // not enter it.
    if (::geteuid() == 0)
        for (const QString& path : {_folder, _socket_folder, password_file})
            if (::chown(path.toLocal8Bit().constData(), UNPRIVILEGED, UNPRIVILEGED) != 0)
                throw std::runtime_error("chown failed");
    run({BIN + "initdb", "-D", _folder + "/data", "-U", USER, "--auth=scram-sha-256",
         "--pwfile=" + password_file, "-E", "UTF8", "--no-sync", "--no-instructions"});
    start();
    // Has to precede the connection below, which sets no password and leaves libpq to find it
    // through PGPASSFILE.
    use_password(PASSWORD);
    // The database the tests use.
    {
        // The inner scope destroys the connection handle before removeDatabase, which otherwise
        // warns that the connection is still in use.
        QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", "pg-cluster-setup");
        db.setHostName(_socket_folder);
        db.setUserName(USER);
        db.setDatabaseName("postgres");
        if (!db.open())
            throw std::runtime_error("cannot connect: " + db.lastError().text().toStdString());
        QSqlQuery(db).exec("CREATE DATABASE history");
        db.close();
    }
    QSqlDatabase::removeDatabase("pg-cluster-setup");
}

PgCluster::~PgCluster() {
    // An exception leaving a destructor would end the process, so a failed stop is reported as a
    // test failure instead.
    try {
        stop();
    } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
    }
    QDir(_folder).removeRecursively();
}

void PgCluster::start() {
    // fsync off and no TCP: a throw-away server that only this test reaches.
    run({BIN + "pg_ctl", "-D", _folder + "/data", "-l", _folder + "/server.log", "-o",
         "-k " + _socket_folder + " -c listen_addresses='' -F", "-w", "start"});
    // Reached only once pg_ctl -w has seen the server ready, because run throws otherwise.
    _running = true;
}

void PgCluster::stop() {
    // Lets a test stop the server itself; the destructor's call then does nothing.
    if (!_running) return;
    // Fast mode ends open sessions instead of waiting for clients to leave.
    run({BIN + "pg_ctl", "-D", _folder + "/data", "-m", "fast", "-w", "stop"});
    _running = false;
}

void PgCluster::signal_all(int signal) {
    QFile pid_file(_folder + "/data/postmaster.pid");
    if (!pid_file.open(QIODevice::ReadOnly)) throw std::runtime_error("no postmaster.pid");
    const pid_t postmaster = pid_t(pid_file.readLine().trimmed().toLong());
    // kill treats zero and negative numbers as process groups, and unreadable text converts to 0.
    if (postmaster <= 0) throw std::runtime_error("no postmaster pid");
    std::vector<pid_t> pids{postmaster};
    // Its children: the backends and helpers of this server only.
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const pid_t pid = pid_t(entry.toLong(&number));
        if (!number) continue;
        QFile stat("/proc/" + entry + "/stat");
        // A process may end between the listing and this open.
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = stat.readAll();
        // The name in parentheses may itself hold spaces or parentheses, so fields are split after
        // the last one. "812 (postgres) S 790" leaves "S 790", and field 1 is the parent, 790.
        const auto fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toLong() == postmaster) pids.push_back(pid);
    }
    for (pid_t pid : pids) ::kill(pid, signal);
}

// Replaces the whole rule file. Sessions already open keep running, and empty rules turn every new
// connection away.
void PgCluster::set_access(const QString& rules) {
    QFile file(_folder + "/data/pg_hba.conf");
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write pg_hba.conf");
    file.write(rules.toUtf8() + "\n");
    file.close();
    run({BIN + "pg_ctl", "-D", _folder + "/data", "reload"});
}

// Connections stay open but get no answer, unlike after stop. Thaw before stopping, as a frozen
// postmaster cannot act on the request.
void PgCluster::freeze() { signal_all(SIGSTOP); }

void PgCluster::thaw() { signal_all(SIGCONT); }

ServerAddress PgCluster::address(const QString& database) {
    // The host travels as a query parameter because it is a folder path, which libpq takes as a
    // socket directory.
    return parse_server_address(
        QString("postgresql://%1@/%2?host=%3").arg(USER, database, _socket_folder), "the test");
}

// Changes what clients send, not what the server expects, so a wrong value makes later logins
// fail. The variable holds for the whole process.
void PgCluster::use_password(const QString& password) {
    const QString path = _folder + "/pgpass";
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(QString("*:*:*:%1:%2\n").arg(USER, password).toUtf8());
    file.close();
    // libpq ignores a password file that group or others can access.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    qputenv("PGPASSFILE", path.toLocal8Bit());
}

}  // namespace tandrel::history::testing
