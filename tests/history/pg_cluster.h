#pragma once
// A PostgreSQL 15 server of its own for one test: a fresh cluster in a temporary folder, reached
// only through a Unix socket there, run as an unprivileged user, with password sign-in.
#include "history/database_address.h"

#include <QString>

namespace tandrel::history::testing {

class PgCluster {
  public:
    static constexpr const char* USER = "tandrel";
    static constexpr const char* PASSWORD = "line-secret";

    PgCluster();  // initdb + start; fails the test (throws) when that is impossible
    ~PgCluster();
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    void start();
    void stop();
    // Stops (SIGSTOP) the server and every process of it, as a frozen machine would; thaw() lets
    // them go on.
    void freeze();
    void thaw();
    // A database of that name, created on first use.
    ServerAddress address(const QString& database = "history");
    // Points libpq at a password file holding `password` for our user.
    void use_password(const QString& password);
    // Replaces the server's access rules (pg_hba.conf) and has it read them again.
    void set_access(const QString& rules);
    QString folder() const { return _folder; }

  private:
    void run(const QStringList& arguments);
    void signal_all(int signal);
    QString _folder;
    QString _socket_folder;
    bool _running = false;
};

}  // namespace tandrel::history::testing
