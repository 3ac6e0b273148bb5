#include "tests/support/wait.h"

#include <QCoreApplication>
#include <QThread>

#include <thread>

namespace tandrel::test {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto* app = QCoreApplication::instance();
    const bool serve_events = app && app->thread() == QThread::currentThread();
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (serve_events) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        // processEvents returns at once when nothing is queued: do not spin on a busy machine.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace tandrel::test
