/*
 * Runs Python's http.server as a child process and reads its startup line to learn which port the
 * system picked for port 0.
 */
#include "tests/app/http/python_http_server.h"

#include <regex>
#include <stdexcept>

namespace tandrel::test {

PythonHttpServer::PythonHttpServer(const std::string& folder) {
    ProcessOptions options;
    options.cwd = folder;
    options.keep_stdin_open = true;
    options.timeout = std::chrono::minutes(10);
    // Python's -u turns off output buffering; without it the startup line could sit in the pipe
    // buffer until the wait below times out.
    _process = std::make_unique<Process>(
        "/usr/bin/python3",
        std::vector<std::string>{"-u", "-m", "http.server", "--bind", "127.0.0.1", "0"}, options);
    if (!_process->wait_for_stdout(") ...", std::chrono::seconds(30)))
        throw std::runtime_error("python3 http.server did not start: " + _process->err());
    std::smatch match;
    const std::string& out = _process->out();
    if (!std::regex_search(out, match, std::regex("port ([0-9]+)")))
        throw std::runtime_error("python3 http.server printed no port: " + out);
    _port = static_cast<quint16>(std::stoi(match[1]));
}

}  // namespace tandrel::test
