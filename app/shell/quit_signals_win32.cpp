#include "app/shell/quit_signals.h"

#include <windows.h>

#include <csignal>
#include <mutex>

#include <QMetaObject>

namespace tandrel::app {

namespace {

// Windows has no signals for a window program: Ctrl+C, Ctrl+Break and closing the console it
// was started from arrive as console events, on a thread of the system's. The window's own close
// and the session's end come through Qt's event loop already.
std::mutex g_mutex;
QuitSignals* g_instance = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
    const int signo = event == CTRL_C_EVENT ? SIGINT : SIGTERM;
    const std::lock_guard lock(g_mutex);
    QuitSignals* target = g_instance;
    if (!target) return FALSE;
    QMetaObject::invokeMethod(
        target, [target, signo] { emit target->quit_requested(signo); }, Qt::QueuedConnection);
    return TRUE;
}

}  // namespace

QuitSignals::QuitSignals(QObject* parent) : QObject(parent) {
    {
        const std::lock_guard lock(g_mutex);
        g_instance = this;
    }
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

QuitSignals::~QuitSignals() {
    ::SetConsoleCtrlHandler(on_console_event, FALSE);
    const std::lock_guard lock(g_mutex);
    g_instance = nullptr;
}

void QuitSignals::on_readable() {}

}  // namespace tandrel::app
