/*
 * Turns SIGINT and SIGTERM into a Qt signal through a socket pair. The handler writes the signal
 * number as one byte, the notifier wakes the event loop, and on_readable() emits quit_requested()
 * once per byte. The descriptors are global because a signal handler gets no object pointer.
 */
#include "app/shell/quit_signals.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <QSocketNotifier>

namespace tandrel::app {

namespace {

// The handler may only write to a descriptor; the GUI thread reads it through the event loop.
int g_pipe[2] = {-1, -1};

void on_signal(int signo) {
    // write() may change errno under the code that was interrupted.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] auto n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(QObject* parent) : QObject(parent) {
    // On failure no handler is installed, so both signals keep their previous effect.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_pipe) != 0) return;
    _notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &QuitSignals::on_readable);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

QuitSignals::~QuitSignals() {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    delete _notifier;
    _notifier = nullptr;
    for (int& fd : g_pipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void QuitSignals::on_readable() {
    unsigned char byte = 0;
    while (::read(g_pipe[0], &byte, 1) == 1) emit quit_requested(byte);
}

}  // namespace tandrel::app
