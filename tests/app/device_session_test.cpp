// The session's worker: which one is current while connections come and go, and that the session
// never leaves a worker thread running behind it.
#include <chrono>
#include <functional>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>

#include "app/background_processes/serial_worker.h"
#include "app/connection/device_session.h"

using namespace std::chrono_literals;
using tandrel::app::DeviceSession;
using tandrel::app::SerialWorker;

namespace {

QCoreApplication& app() {
    static int argc = 1;
    static char name[] = "device_session_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* instance = new QCoreApplication(argc, argv);
    return *instance;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

}  // namespace

TEST(DeviceSession, OnlyTheLatestWorkerIsCurrent) {
    app();
    DeviceSession session;
    EXPECT_EQ(session.worker(), nullptr);
    EXPECT_FALSE(session.is_current(nullptr));

    SerialWorker* first = session.create_worker();
    EXPECT_TRUE(session.is_current(first));
    session.set_end_requested(true);
    session.forget_worker();
    EXPECT_FALSE(session.is_current(first));

    // A new worker is a new connection: its end is not asked for yet.
    SerialWorker* second = session.create_worker();
    EXPECT_TRUE(session.is_current(second));
    EXPECT_FALSE(session.is_current(first));
    EXPECT_FALSE(session.end_requested());
}

TEST(DeviceSession, AnEndedWorkerDeletesItself) {
    app();
    DeviceSession session;
    QPointer<SerialWorker> worker = session.create_worker();
    worker->start();
    ASSERT_TRUE(session.shutdown(3000));
    ASSERT_TRUE(wait_until([&] { return worker.isNull(); }));
}

TEST(DeviceSession, DeletingTheSessionEndsItsRunningWorker) {
    app();
    auto* session = new DeviceSession;
    QPointer<SerialWorker> worker = session->create_worker();
    worker->start();
    ASSERT_TRUE(wait_until([&] { return worker->isRunning(); }));
    // A QThread destroyed while running aborts the process; the session must end it first.
    delete session;
    EXPECT_TRUE(worker.isNull());
}
