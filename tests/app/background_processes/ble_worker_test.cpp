// The device worker's BLE adapter update against adapter_sim: signals and states of a whole
// update, a failing adapter, and a disconnect in the middle.
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

#include "app/background_processes/serial_worker.h"
#include "app/background_processes/update_messages.h"
#include "tests/ble/adapter_fixture.h"
#include "tools/device/port_enumeration.h"

using tandrel::app::SerialWorker;
using tandrel::test::AdapterSim;
using tandrel::test::TempDir;
using State = SerialWorker::SerialState;

namespace {

// Returns a worker whose thread is already running. Its port list is tied to a path in the test's
// folder and the system name is fixed, so the result does not depend on the machine. Callers
// declare it after the folder and the simulator, so it is destroyed before both.
std::unique_ptr<SerialWorker> make_worker(const TempDir& dir) {
    tandrel::device::ModuleUpdateEnvironment env;
    env.ports = std::make_shared<tandrel::device::VirtualPortLister>(dir.file("ports"));
    env.os_name = "Linux";
    auto worker = std::make_unique<SerialWorker>(nullptr, env);
    worker->start();
    return worker;
}

// Connects the worker to the adapter and waits until it is idle.
void connect_ble(SerialWorker& worker, const AdapterSim& sim) {
    // The spy has to exist before the request, because the worker's thread may answer at any time
    // after it.
    QSignalSpy connected(&worker, &SerialWorker::device_connected);
    worker.connect_device(QString::fromStdString(sim.port()),
                          QJsonObject{{"ChipType", "BLE"}, {"interfaceNum", 3}});
    QVERIFY(connected.wait(10000));
    // The signal alone does not show that the worker is idle, so the state is polled as well
    // before a test asks for an update.
    QTRY_COMPARE_WITH_TIMEOUT(worker.state(), State::IDLE_BLE, 5000);
}

// Joins the pieces in order of arrival, so the tests check the text and not how it was split into
// signals.
QString console_text(const QSignalSpy& spy) {
    QString text;
    for (const auto& args : spy) text += args.at(0).toString();
    return text;
}

}  // namespace

// Each private slot is a test with its own folder, simulator and worker, so no state passes from
// one to the next.
class BleWorkerTest : public QObject {
    Q_OBJECT

  private slots:
    void updateReportsEachStepAndReturnsToIdle() {
        TempDir dir;
        AdapterSim sim(dir, {}, /*register_port=*/true);
        const auto image = tandrel::test::make_image(10000);
        const QString path = QString::fromStdString(tandrel::test::write_image(dir, image));
        auto worker = make_worker(dir);
        connect_ble(*worker, sim);

        // All spies are attached before the update is requested, so not even the first signal can
        // be missed.
        QSignalSpy begin(worker.get(), &SerialWorker::update_begin);
        QSignalSpy step(worker.get(), &SerialWorker::update_step_begin);
        QSignalSpy progress(worker.get(), &SerialWorker::update_progress);
        QSignalSpy console(worker.get(), &SerialWorker::update_console);
        QSignalSpy complete(worker.get(), &SerialWorker::update_complete);
        QSignalSpy error(worker.get(), &SerialWorker::update_error);
        worker->set_pending_update_ble(path);
        QVERIFY(complete.wait(30000));
        QCOMPARE(error.count(), 0);

        QCOMPARE(begin.count(), 1);
        QCOMPARE(begin.at(0).at(0).toString().toStdString(),
                 tandrel::app::update_begin_message(path.toStdString()));
        QCOMPARE(step.count(), 1);
        QCOMPARE(step.at(0).at(0).toString().toStdString(),
                 tandrel::app::update_step_begin_message(path.toStdString(), 10000));
        QList<qint64> sent;
        for (const auto& args : progress) sent << args.at(0).toLongLong();
        // Progress is the running total of bytes sent in blocks of 4096: 4096, 8192, then the
        // remaining 1808 bytes make 10000.
        QCOMPARE(sent, (QList<qint64>{4096, 8192, 10000}));
        const QString text = console_text(console);
        QVERIFY2(text.startsWith("Programming " + path + " ... Done\n"), qPrintable(text));
        QVERIFY2(text.contains("final answer: {\"s\": \"ok\", \"n\": 10000}"), qPrintable(text));
        // The completion signal may arrive before the state changes back, hence the polling.
        QTRY_COMPARE_WITH_TIMEOUT(worker->state(), State::IDLE_BLE, 5000);
        QCOMPARE(sim.stored_images().size(), std::size_t{1});
        QVERIFY(sim.stored_images()[0] == image);
        QVERIFY(worker->shutdown());
    }

    void failingAdapterEndsWithUpdateError() {
        TempDir dir;
        // This option makes the simulated adapter fail, which reaches the worker as the "Resync
        // occurred" error checked below.
        AdapterSim sim(dir, {"--resync-final"}, /*register_port=*/true);
        const QString path = QString::fromStdString(
            tandrel::test::write_image(dir, tandrel::test::make_image(5000)));
        auto worker = make_worker(dir);
        connect_ble(*worker, sim);
        QSignalSpy console(worker.get(), &SerialWorker::update_console);
        QSignalSpy complete(worker.get(), &SerialWorker::update_complete);
        QSignalSpy error(worker.get(), &SerialWorker::update_error);
        worker->set_pending_update_ble(path);
        QVERIFY(error.wait(30000));
        QVERIFY2(error.at(0).at(0).toString().contains("Resync occurred"),
                 qPrintable(error.at(0).at(0).toString()));
        QVERIFY(worker->wait(5000));  // the worker ends after an error
        QCOMPARE(complete.count(), 0);
        QVERIFY(!console_text(console).contains("Done"));
    }

    void disconnectStopsTheUpdateWithinASecond() {
        TempDir dir;
        // At 115200 baud and ten bits a byte, 40000 bytes take about 3.5 s, so the transfer is
        // still going on when the shutdown comes after the first progress signal.
        AdapterSim sim(dir, {"--baud", "115200"}, /*register_port=*/true);
        const QString path = QString::fromStdString(
            tandrel::test::write_image(dir, tandrel::test::make_image(40000)));
        auto worker = make_worker(dir);
        connect_ble(*worker, sim);
        QSignalSpy progress(worker.get(), &SerialWorker::update_progress);
        QSignalSpy console(worker.get(), &SerialWorker::update_console);
        QSignalSpy error(worker.get(), &SerialWorker::update_error);
        QSignalSpy complete(worker.get(), &SerialWorker::update_complete);
        worker->set_pending_update_ble(path);
        QVERIFY(progress.wait(10000));
        QCOMPARE(worker->state(), State::UPDATE_BLE);

        QElapsedTimer timer;
        timer.start();
        QVERIFY(worker->shutdown(1000));
        QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
        // Delivers signals the worker had already queued. Without this the two zero counts below
        // could pass merely because nothing had been delivered yet.
        QCoreApplication::processEvents();
        QCOMPARE(error.count(), 0);
        QCOMPARE(complete.count(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(console_text(console).endsWith(" cancelled\n"), 2000);
        // An image that was cut off must not count as stored on the adapter.
        QVERIFY(sim.stored_images().empty());
    }
};

// Provides the QCoreApplication that signal delivery between threads needs, without requiring a
// display.
QTEST_GUILESS_MAIN(BleWorkerTest)
#include "ble_worker_test.moc"
