// "-x" on Windows: PuTTY (or $TANDREL_TERMINAL, which takes PuTTY's arguments) on the port.
#include <windows.h>

#include <string>
#include <vector>

#include "common/win32_text.h"
#include "tools/cli/console.h"
#include "tools/updater/debug_terminal.h"

namespace tandrel::updater {
namespace {

using cli::finish;

constexpr const char* DEFAULT_TERMINAL = "putty";
constexpr const char* TERMINAL_ENV = "TANDREL_TERMINAL";

// PuTTY's serial mode: 8N1 without flow control.
std::vector<std::string> terminal_arguments(const std::string& program, const std::string& port,
                                            long long baudrate) {
    return {program, "-serial", port, "-sercfg", std::to_string(baudrate) + ",8,n,1,N"};
}

// One argument quoted the way CommandLineToArgvW and the C runtime read it back.
std::wstring quoted(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

}  // namespace

std::string terminal_program() {
    std::string env = win32::environment(TERMINAL_ENV);
    return env.empty() ? DEFAULT_TERMINAL : env;
}

void run_debug_terminal(const std::string& port, long long baudrate) {
    const std::string program = terminal_program();
    std::wstring command_line;
    for (const auto& arg : terminal_arguments(program, port, baudrate)) {
        command_line += (command_line.empty() ? L"" : L" ") + quoted(win32::widen(arg));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // No shell: the program is looked up as CreateProcess does (beside us, then the PATH).
    if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &startup, &process)) {
        DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            std::string hint = program == DEFAULT_TERMINAL ? "; install PuTTY" : "";
            finish(1, "Interactive debug mode needs the " + program +
                          " program: it was not found on the PATH" + hint + "\n");
        }
        finish(1, "Interactive debug mode could not start " + program + ": " +
                      win32::error_text(error) + "\n");
    }
    ::CloseHandle(process.hThread);
    cli::set_interrupt_child(static_cast<pid_t>(process.dwProcessId));
    // Our handle keeps the process id from being reused until the wait below is over.
    cli::wait_interrupt_child(static_cast<pid_t>(process.dwProcessId));
    ::CloseHandle(process.hProcess);
    if (cli::interrupt_token().stop_requested()) {
        for (;;) ::Sleep(INFINITE);  // the ending under way ends the process
    }
    // However the terminal ended, the user has left it: the run goes on.
}

}  // namespace tandrel::updater
