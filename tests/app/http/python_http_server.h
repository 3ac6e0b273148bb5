#pragma once
// Python's static file server on 127.0.0.1 with a port it picks, serving one folder.
#include <QString>

#include <memory>

#include "tests/support/process_runner.h"

namespace tandrel::test {

class PythonHttpServer {
  public:
    explicit PythonHttpServer(const std::string& folder);
    quint16 port() const { return _port; }
    QString url(const QString& path) const {
        return QString("http://127.0.0.1:%1%2").arg(_port).arg(path);
    }

  private:
    std::unique_ptr<Process> _process;
    quint16 _port = 0;
};

}  // namespace tandrel::test
