// The session's worker: which one is current while connections come and go, and that the session
// never leaves a worker thread running behind it.
#include <chrono>
#include <functional>
#include <utility>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QStringList>

#include "app/background_processes/serial_worker.h"
#include "app/connection/device_session.h"
#include "tests/support/application.h"
#include "tests/support/wait.h"

using namespace std::chrono_literals;
using tandrel::app::DeviceSession;
using tandrel::app::SerialWorker;
using tandrel::test::wait_until;

namespace {

QCoreApplication& app() {
    return tandrel::test::application();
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

TEST(DeviceSession, RelaysTheCurrentWorkersSignalsOnlyButEveryError) {
    app();
    DeviceSession session;
    QStringList console;
    QList<QByteArray> logs;
    int connected = 0;
    QList<std::pair<SerialWorker*, QString>> errors;
    QObject::connect(&session, &DeviceSession::update_console,
                     [&](const QString& text) { console << text; });
    QObject::connect(&session, &DeviceSession::device_connected, [&] { ++connected; });
    QObject::connect(&session, &DeviceSession::log_load,
                     [&](const QByteArray& bytes) { logs << bytes; });
    QObject::connect(&session, &DeviceSession::update_error,
                     [&](SerialWorker* worker, const QString& text) {
                         errors.append({worker, text});
                     });

    SerialWorker* first = session.create_worker();
    emit first->update_console("from the first");
    session.forget_worker();
    SerialWorker* second = session.create_worker();
    // The first worker is ending: what it still says must not reach the next connection, except
    // the error that ended it.
    emit first->update_console("late");
    emit first->device_connected();
    emit first->log_load("late log");
    emit first->update_error("port lost");
    emit second->update_console("from the second");
    emit second->device_connected();
    emit second->log_load("log");

    EXPECT_EQ(console, QStringList({"from the first", "from the second"}));
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(logs, QList<QByteArray>{"log"});
    ASSERT_EQ(errors.size(), 1);
    EXPECT_EQ(errors.front().first, first);
    EXPECT_EQ(errors.front().second, "port lost");
}
