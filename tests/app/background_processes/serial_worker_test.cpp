// The device worker against module_sim: connect, hot-plug, keep-alive, updates, log requests,
// boot and listen, unplugging, and stopping in every wait.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>

#include "app/background_processes/serial_worker.h"
#include "app/background_processes/update_messages.h"
#include "sim/sim_process.h"
#include "tests/support/application.h"
#include "tests/support/process_runner.h"
#include "tests/support/wait.h"

using namespace std::chrono_literals;
using tandrel::app::SerialWorker;
using tandrel::app::WorkerRequestError;
using tandrel::sim::SimProcess;
using tandrel::test::TempDir;
using tandrel::test::wait_until;
using State = SerialWorker::SerialState;

namespace {

// The second line of a port that is not there: why, and what to do.
constexpr const char* NO_SUCH_PORT =
    "No such port: nothing is plugged in under this name. Plug the device in, or choose the port "
    "it shows under now.\n";

// Callers use the returned object's event loop; calling this first also guarantees that a Qt
// application exists before a QObject or thread is made in the test.
QCoreApplication& app() {
    return tandrel::test::application();
}

// One signal as the window receives it: queued, in the order the worker emitted them.
struct Event {
    std::string name;
    QVariant value;
    // Stamped when the test thread handles the signal, not when the worker emits it, so it
    // includes any time the signal spent in the queue.
    qint64 at_ms;  // since the log was made
};

// Records the worker's signals as a flat list. The connections use this object as their context,
// so a signal emitted on the worker's thread is queued and lands in `events` only while the test
// thread runs its event loop. That is also why `events` needs no lock: it is written and read on
// one thread. A test that only sleeps sees nothing new until events are processed again.
class SignalLog : public QObject {
  public:
    explicit SignalLog(SerialWorker& w) {
        // Started before the first connection is made, because `add` stamps each event from it.
        clock.start();
        // Both helpers build slots that keep the bare `name` pointer, so they must be given
        // strings that live as long as the log, such as the literals below.
        auto text = [this](const char* name) {
            return [this, name](const QString& t) { add(name, t); };
        };
        auto none = [this](const char* name) { return [this, name] { add(name, {}); }; };
        connect(&w, &SerialWorker::device_connected, this, none("device_connected"));
        connect(&w, &SerialWorker::connection_msg, this, text("connection_msg"));
        connect(&w, &SerialWorker::update_console, this, text("update_console"));
        connect(&w, &SerialWorker::update_error, this, text("update_error"));
        connect(&w, &SerialWorker::update_begin, this, text("update_begin"));
        connect(&w, &SerialWorker::update_step_begin, this, text("update_step_begin"));
        connect(&w, &SerialWorker::update_progress, this,
                [this](quint64 n) { add("update_progress", n); });
        connect(&w, &SerialWorker::update_complete, this, none("update_complete"));
        connect(&w, &SerialWorker::serial_console, this, text("serial_console"));
        connect(&w, &SerialWorker::update_module_id, this, text("update_module_id"));
        connect(&w, &SerialWorker::update_reg_code, this, text("update_reg_code"));
        connect(&w, &SerialWorker::update_module_type, this, text("update_module_type"));
        connect(&w, &SerialWorker::update_chip_type, this, text("update_chip_type"));
        connect(&w, &SerialWorker::port_found, this, text("port_found"));
        connect(&w, &SerialWorker::log_processing_done, this, none("log_processing_done"));
        connect(&w, &SerialWorker::log_load, this,
                [this](const QByteArray& b) { add("log_load", b); });
        // Recorded like the rest, so a wait can look for "finished" next to the signal it hopes
        // for and give up early when the worker has ended.
        connect(&w, &QThread::finished, this, none("finished"));
    }

    void add(const char* name, QVariant value) {
        events.push_back({name, std::move(value), clock.elapsed()});
    }
    int count(const std::string& name) const {
        return static_cast<int>(std::count_if(events.begin(), events.end(),
                                              [&](const Event& e) { return e.name == name; }));
    }
    bool has(const std::string& name) const { return count(name) > 0; }
    // The pointer goes into `events`, so it holds only until the next signal is recorded or the
    // list is cleared. It is null when the signal has not arrived; tests that dereference it
    // directly have waited for the signal or compared the list of names beforehand.
    const Event* first(const std::string& name) const {
        for (const auto& e : events) {
            if (e.name == name) return &e;
        }
        return nullptr;
    }
    // Returns copies, unlike `first`, so the result stays valid while more signals arrive.
    std::vector<QVariant> values(const std::string& name) const {
        std::vector<QVariant> out;
        for (const auto& e : events) {
            if (e.name == name) out.push_back(e.value);
        }
        return out;
    }
    // Names in order, leaving out the chatty ones.
    std::vector<std::string> names(const std::set<std::string>& skip = {"connection_msg",
                                                                        "update_console",
                                                                        "update_progress"}) const {
        // A caller that passes an empty set turns the filter off, so even console text counts as
        // an event: `names({})` proves that nothing else was emitted.
        std::vector<std::string> out;
        for (const auto& e : events) {
            if (!skip.count(e.name)) out.push_back(e.name);
        }
        return out;
    }
    // Glues the pieces of one signal back together, since a text may be spread over several
    // emissions. A check for "tick 3\r\n" then does not depend on where the pieces were cut. Gives
    // an empty string when there were none.
    QString joined(const std::string& name) const {
        QString all;
        for (const auto& v : values(name)) all += v.toString();
        return all;
    }

    QElapsedTimer clock;
    std::vector<Event> events;
};

// Worker settings that cut the test off from the host: ports are looked up in `ports_dir`, the
// system name is fixed and the D2xx loader yields a null pointer. The waits are set here too, so
// the time limits checked in the tests belong to these values and may need another look when one
// is changed.
tandrel::device::ModuleUpdateEnvironment environment(const std::string& ports_dir) {
    tandrel::device::ModuleUpdateEnvironment env;
    env.ports = std::make_shared<tandrel::device::VirtualPortLister>(ports_dir);
    env.os_name = "Linux";
    env.load_d2xx = [] { return std::shared_ptr<tandrel::device::D2xx>(); };
    env.timing.read_timeout = 250ms;
    env.timing.port_poll = 100ms;
    env.timing.capture_retry = 20ms;
    env.timing.command_pause = 5ms;
    env.timing.update_retry = 20ms;
    return env;
}

// Builds the details that go with a connect request. The display name is deliberately unlike that
// of a simulated port, so a test that expects "Zentrik Module" fails if this text is passed
// through instead. A null `chip_type` leaves the key out altogether, which is a different case
// from an empty string.
QJsonObject detail(const char* chip_type) {
    QJsonObject o;
    o.insert("DisplayName", "whatever the window showed");
    if (chip_type) o.insert("ChipType", chip_type);
    return o;
}

// Open descriptors of this process that refer to `path`.
int open_descriptors(const std::string& path) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        // Other threads can close a descriptor between the listing and this read. With the error
        // code such an entry is skipped instead of throwing.
        std::error_code ec;
        auto target = std::filesystem::read_symlink(e.path(), ec);
        // `rfind` with position 0 matches only at the start, so the target has to begin with
        // `path` and may carry a suffix. An empty `path` would match every readable entry, so
        // callers must not pass one.
        if (!ec && target.string().rfind(path, 0) == 0) ++n;
    }
    return n;
}

// Writes a repeatable pattern: byte i is (i * 13 + seed) modulo 256, so seed 3 begins 3, 16, 29.
// The pattern repeats after 256 bytes, and neighbouring blocks of 128 differ by 128 in each byte,
// so swapping two neighbours would change the content. Different seeds give files that can be told
// apart. The stream is closed on return, so the caller can read the file at once.
std::string write_bytes(const std::filesystem::path& path, std::size_t size, unsigned seed) {
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 13 + seed) & 0xFF));
    return path.string();
}

// A file that cannot be opened gives an empty vector rather than an error, so comparisons should
// have a side that is known not to be empty.
std::vector<char> read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A worker, its signal log and a private port folder; the worker is stopped at the end.
struct AppFirst {
    // A base class is constructed before the members of the class derived from it, so the
    // application exists before `Rig` builds its worker and log.
    AppFirst() { app(); }
};

struct Rig : AppFirst {
    // The thread is started in the body, after `log` has made its connections, so no signal can be
    // missed. The ports folder has to exist by the time `environment` takes its path, which the
    // member order below ensures.
    Rig() : worker(nullptr, environment(ports.path())), log(worker) { worker.start(); }
    // Runs before the members are destroyed: the thread is stopped while its log and folders still
    // exist. After that, members go in reverse order, the log before the worker and the folders
    // last.
    ~Rig() { worker.shutdown(); }

    // Waiting for "finished" as well lets a failed connection end the wait at once instead of
    // using up the timeout; the second check then tells the two outcomes apart. It looks at what
    // has been recorded, so it must be called before the log is cleared.
    bool connected(std::chrono::milliseconds timeout = 10s) {
        return wait_until([&] { return log.has("device_connected") || log.has("finished"); },
                          timeout) &&
               log.has("device_connected");
    }
    // Waits until the worker is idle in `s` again after its last request.
    bool idle_in(State s, std::chrono::milliseconds timeout = 10s) {
        return wait_until([&] { return worker.state() == s; }, timeout);
    }

    // Order matters here: `worker` is built from `ports`, and `log` connects to `worker`.
    TempDir ports;
    // Images and logs get a folder of their own, so they never turn up in the one that is searched
    // for ports.
    TempDir files;
    SerialWorker worker;
    SignalLog log;
};

// --- plain functions ---

TEST(UpdateMessages, NamesAreEscapedAndMembersKeepTheirOrder) {
    struct Case {
        std::string name;
        std::string begin;
    };
    const Case cases[] = {
        {"NetworkInfoSDK2Default.bin", R"({"name": "NetworkInfoSDK2Default.bin"})"},
        {"/tmp/x/app.bin[user app]", R"({"name": "/tmp/x/app.bin[user app]"})"},
        {"caf\xc3\xa9 \"q\"\\.bin", R"({"name": "caf\u00e9 \"q\"\\.bin"})"},
        {"bad\xff.bin", R"({"name": "bad\ufffd.bin"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tandrel::app::update_begin_message(c.name), c.begin) << c.name;
    }
    // The name stands before the size, although a QJsonObject would write its keys sorted and put
    // "file_size" first.
    EXPECT_EQ(tandrel::app::update_step_begin_message("NetworkInfoSDK2Default.bin", 20480),
              R"({"name": "NetworkInfoSDK2Default.bin", "file_size": 20480})");
}

TEST(RoundedFileSize, WholeBlocksAndTheStreamRewound) {
    // Sizes around a block edge: 128 stays 128, 129 needs a second block and gives 256, and 20400
    // is 159.4 blocks, so 160 * 128 = 20480. An empty stream has no blocks at all.
    const std::pair<std::size_t, std::uint64_t> cases[] = {{0, 0},     {1, 128},   {127, 128},
                                                           {128, 128}, {129, 256}, {20400, 20480}};
    for (auto [size, rounded] : cases) {
        std::istringstream in(std::string(size, 'x'));
        EXPECT_EQ(SerialWorker::get_rounded_xmodem_file_size(in), rounded) << size;
        // The same stream can be read from the start afterwards. `tellg` gives -1 on a failed
        // stream, so this would also catch an error state left behind by reading to the end.
        EXPECT_EQ(in.tellg(), 0) << size;
    }
}

// --- requests refused on the calling thread ---

TEST(Requests, UnknownChipTypeAndUpdatesOutOfStateQueueNothing) {
    Rig r;
    // The cast is needed because all items of the list must have one type, and a bare nullptr has
    // its own. The cases are a missing key, an unknown type, the right word in the wrong case, and
    // an empty string.
    for (const char* chip : {static_cast<const char*>(nullptr), "Unknown", "module", ""}) {
        try {
            r.worker.connect_device("/dev/ttyUSB7", detail(chip));
            // Reached only if the call returned: the refusal has to be an exception thrown to the
            // caller, not a signal sent later.
            ADD_FAILURE() << (chip ? chip : "(none)");
        } catch (const WorkerRequestError& e) {
            EXPECT_STREQ(e.what(), "invalid chip_type");
        }
    }
    // The worker is not connected to anything yet, so neither kind of update has a state it fits.
    EXPECT_THROW(r.worker.set_pending_update("a.bin", "", ""), WorkerRequestError);
    EXPECT_THROW(r.worker.set_pending_update_ble("b.bin"), WorkerRequestError);
    // Nothing was queued: the worker keeps idling and says nothing.
    QThread::msleep(300);
    // Delivers whatever the worker emitted during the sleep. Without it the list below would be
    // empty even if signals were waiting in the queue.
    app().processEvents();
    EXPECT_EQ(r.worker.state(), State::NOP);
    EXPECT_TRUE(r.log.events.empty());
}

// --- connecting ---

struct ConnectCase {
    const char* device;
    const char* display_name;
};

// GoogleTest finds this by its name and uses it to show the parameter in failure messages;
// otherwise it would print the bytes of the struct.
void PrintTo(const ConnectCase& c, std::ostream* os) {
    *os << c.device;
}

class Connect : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(Connect, ReportsPortChipIdCodeTypeLogInOrder) {
    Rig r;
    // The id below ends in blanks and a tab, yet the plain id is expected further down, so this
    // also checks that the reply is trimmed.
    const auto log_file = write_bytes(r.files / "log.bin", 70, 3);
    SimProcess sim({"--device", GetParam().device, "--log", log_file, "--id", "0a1b2c3d4e \t ",
                    "--regcode", "ZK7Q2M9D4X8B1N6V3C5T0W2H8"},
                   r.ports.path());
    // Read on the worker's thread as it announces the connection: the window may ask for an
    // update the moment it hears, so the worker must already hold the bootloader.
    std::atomic<int> state_when_announced{-1};
    // The worker object belongs to the thread that created it, not to the one it runs. A default
    // connection would therefore be queued and read the state later, when it may have changed; the
    // direct one runs inside the emission. The start value -1 shows when the slot never ran.
    const QMetaObject::Connection announced = QObject::connect(
        &r.worker, &SerialWorker::device_connected, &r.worker,
        [&] { state_when_announced = static_cast<int>(r.worker.state()); },
        Qt::DirectConnection);
    r.worker.connect_device(QString::fromStdString(sim.port()), detail("Module"));
    const bool connected = r.connected();
    // The slot refers to a local variable that is destroyed before the rig, so it is taken off
    // before the assertion below can leave the test.
    QObject::disconnect(announced);
    ASSERT_TRUE(connected) << r.log.joined("update_error").toStdString();
    EXPECT_EQ(state_when_announced, static_cast<int>(State::HOLD_BOOTLOADER));

    // The order is part of the contract: the identity and the log dump come first and
    // "device_connected" last, so everything about the module is known by the time the connection
    // is announced.
    const std::vector<std::string> expected{
        "port_found",         "update_chip_type", "update_module_id",    "update_reg_code",
        "update_module_type", "log_load",         "log_processing_done", "device_connected"};
    EXPECT_EQ(r.log.names(), expected);
    EXPECT_EQ(r.log.first("port_found")->value.toString(), GetParam().display_name);
    EXPECT_EQ(r.log.first("update_chip_type")->value.toString(), "Module");
    EXPECT_EQ(r.log.first("update_module_id")->value.toString(), "0a1b2c3d4e");
    EXPECT_EQ(r.log.first("update_reg_code")->value.toString(), "ZK7Q2M9D4X8B1N6V3C5T0W2H8");
    EXPECT_EQ(r.log.first("update_module_type")->value.toString(), GetParam().display_name);
    const QByteArray log = r.log.first("log_load")->value.toByteArray();
    const auto expected_log = read_all(log_file);
    EXPECT_EQ(std::vector<char>(log.begin(), log.end()), expected_log);
    EXPECT_TRUE(r.idle_in(State::HOLD_BOOTLOADER));
}

// The last argument names each case after its device, so they run as ".../kit" and ".../corvane".
// GoogleTest accepts only letters, digits and underscores in such names.
INSTANTIATE_TEST_SUITE_P(Devices, Connect,
                         ::testing::Values(ConnectCase{"kit", "Zentrik Module"},
                                           ConnectCase{"corvane", "Zentrik Corvane Module"}),
                         [](const auto& info) { return std::string(info.param.device); });

TEST(ConnectAuto, WaitsForTheModulePluggedInAfterConnect) {
    Rig r;
    r.worker.connect_device(QString(SerialWorker::PORT_AUTO), detail("Module"));
    // Dots while nothing new is plugged in.
    ASSERT_TRUE(wait_until([&] { return r.log.joined("connection_msg").count('.') >= 2; }));
    EXPECT_FALSE(r.log.has("port_found"));
    // Started only now, so the port appears while the worker is already waiting. A simulator
    // started before the request would not show that a later arrival is noticed.
    SimProcess sim({"--device", "corvane"}, r.ports.path());
    ASSERT_TRUE(r.connected()) << r.log.joined("update_error").toStdString();
    EXPECT_TRUE(
        r.log.joined("connection_msg").startsWith("Please connect/reconnect the USB cable "));
    EXPECT_EQ(r.log.first("port_found")->value.toString(), "Zentrik Corvane Module");
    EXPECT_EQ(r.log.first("update_chip_type")->value.toString(), "Module");
    EXPECT_EQ(r.log.first("update_module_id")->value.toString(), "3a00f2c41b");
}

TEST(ConnectBle, ReportsEmptyIdentityTypeAndChipWithoutOpeningThePort) {
    Rig r;
    // Interface 3 of the composite device is its BLE adapter.
    SimProcess sim({"--device", "corvane", "--location", "1-1.4:1.3"}, r.ports.path());
    r.worker.connect_device(QString::fromStdString(sim.port()), detail("BLE"));
    ASSERT_TRUE(r.connected()) << r.log.joined("update_error").toStdString();
    // Compared with a module connection there is no port name and no log dump, and the chip type
    // comes after the identity instead of before it.
    EXPECT_EQ(r.log.names(),
              (std::vector<std::string>{"update_module_id", "update_reg_code", "update_module_type",
                                        "update_chip_type", "device_connected"}));
    // The id and code are sent although empty, so a receiver gets a value for them on this path
    // too.
    EXPECT_EQ(r.log.first("update_module_id")->value.toString(), "");
    EXPECT_EQ(r.log.first("update_reg_code")->value.toString(), "");
    EXPECT_EQ(r.log.first("update_module_type")->value.toString(), "Zentrik Corvane BLE Adapter");
    EXPECT_EQ(r.log.first("update_chip_type")->value.toString(), "BLE");
    EXPECT_TRUE(r.idle_in(State::IDLE_BLE));
    // The simulator is still running here, so the port could be opened; the count shows that the
    // worker does not hold it.
    EXPECT_EQ(open_descriptors(sim.port()), 0);
    // A module update does not fit a BLE connection.
    EXPECT_THROW(r.worker.set_pending_update("a.bin", "", ""), WorkerRequestError);
}

TEST(ConnectNamed, AMissingPortEndsTheWorkerWithTheOpenError) {
    Rig r;
    const std::string missing = r.ports.file("no-such-tty");
    r.worker.connect_device(QString::fromStdString(missing), detail("Module"));
    ASSERT_TRUE(wait_until([&] { return r.log.has("finished"); }));
    // The error arrives before the thread's end, so a receiver that reacts to "finished" already
    // has the reason.
    EXPECT_EQ(r.log.names(), (std::vector<std::string>{"update_error", "finished"}));
    EXPECT_EQ(r.log.first("update_error")->value.toString().toStdString(),
              "Failed to open " + missing + "\n" + NO_SUCH_PORT);
}

// --- idle: keep-alive ---

TEST(KeepAlive, OneAutobaudAboutEverySecondWhileIdle) {
    // This test does without `Rig` because it needs the simulator's standard error, and so it has
    // to create the application itself before the worker.
    app();
    TempDir ports;
    tandrel::test::Process sim(SimProcess::executable().string(),
                               {"--ports-dir", ports.path(), "--exit-with-parent", "--trace"});
    // The port name is the first line of the simulator's output. Waiting for the line break
    // ensures that the name is complete before it is cut out below.
    ASSERT_TRUE(sim.wait_for_stdout("\n", 10s));
    const std::string port = sim.out().substr(0, sim.out().find('\n'));

    SerialWorker worker(nullptr, environment(ports.path()));
    SignalLog log(worker);
    worker.start();
    worker.connect_device(QString::fromStdString(port), detail("Module"));
    ASSERT_TRUE(wait_until([&] { return log.has("device_connected"); }));
    // At one keep-alive a second this span holds about five, and four are required below.
    QThread::msleep(5300);  // the span observed, not a synchronisation
    // The worker is stopped before the simulator. The other way round it would see its port
    // disappear and could report an error that has nothing to do with the keep-alive.
    ASSERT_TRUE(worker.shutdown());
    sim.send_signal(SIGTERM);
    const auto result = sim.wait(5s);

    // Trace lines: "<seconds> rx <count> <hex>". Keep-alives are the lone 55s after the dump (78).
    std::istringstream trace(result.err);
    std::vector<double> pings;
    for (std::string line; std::getline(trace, line);) {
        std::istringstream fields(line);
        double t = 0;
        std::string dir, count, hex;
        // Skips lines that do not have the expected form, as well as those for other directions
        // than received bytes.
        if (!(fields >> t >> dir >> count) || dir != "rx") continue;
        std::getline(fields >> std::ws, hex);
        // Starts the list afresh at the dump request, so any 55 sent while the connection was
        // being made does not count. Only a line whose whole data is "55" is taken as a
        // keep-alive, not a longer run of them.
        if (hex == "78") pings.clear();
        if (hex == "55") pings.push_back(t);
    }
    // Must be an assertion that ends the test: with fewer than two entries there would be no gap,
    // and the median below would read outside an empty list.
    ASSERT_GE(pings.size(), 4u) << result.err;
    // The trace stamps a byte when the simulator reads it, so one late read shortens one gap and
    // lengthens the next: the typical gap is held to the period, each single gap more loosely.
    std::vector<double> gaps;
    for (std::size_t i = 1; i < pings.size(); ++i) gaps.push_back(pings[i] - pings[i - 1]);
    for (double gap : gaps) {
        EXPECT_GE(gap, 0.8);
        EXPECT_LE(gap, 1.4);
    }
    std::sort(gaps.begin(), gaps.end());
    // With four gaps this picks the third smallest, with three the middle one. One late read
    // spoils two neighbouring gaps at most and so hardly moves this value, which allows the
    // tighter limits.
    const double median = gaps[gaps.size() / 2];
    EXPECT_GE(median, 0.99);
    EXPECT_LE(median, 1.2);
    // The replies were drained: no error, and the worker was still holding the bootloader.
    EXPECT_FALSE(log.has("update_error"));
}

// --- updates ---

TEST(Update, NetworkInfoAloneAnnouncesProgramsAndCompletes) {
    Rig r;
    TempDir images;
    SimProcess sim({"--images", images.path()}, r.ports.path());
    r.worker.connect_device(QString::fromStdString(sim.port()), detail("Module"));
    ASSERT_TRUE(r.connected());
    ASSERT_TRUE(r.idle_in(State::HOLD_BOOTLOADER));
    const auto file = write_bytes(r.files / "NetworkInfo.bin", 20400, 1);
    // Drops what the connection reported, so the names, progress and console text below belong to
    // the update alone.
    r.log.events.clear();
    // The three files are given in the order user application, network information, system; an
    // empty string leaves that one out.
    r.worker.set_pending_update("", QString::fromStdString(file), "");
    ASSERT_TRUE(
        wait_until([&] { return r.log.has("update_complete") || r.log.has("finished"); }, 30s));
    EXPECT_EQ(r.log.names(),
              (std::vector<std::string>{"update_begin", "update_step_begin", "update_complete"}));
    EXPECT_EQ(r.log.first("update_begin")->value.toString().toStdString(),
              tandrel::app::update_begin_message(file));
    // The announced size is the rounded one, 20400 bytes becoming 20480, and so matches the last
    // progress value: progress can reach exactly the full amount.
    EXPECT_EQ(r.log.first("update_step_begin")->value.toString().toStdString(),
              tandrel::app::update_step_begin_message(file, 20480));
    const auto progress = r.log.values("update_progress");
    // 20480 / 128 = 160, one report for each block. It has to end the test on failure, because
    // `front` and `back` must not be called on an empty list.
    ASSERT_EQ(progress.size(), 160u);
    EXPECT_EQ(progress.front().toLongLong(), 128);
    EXPECT_EQ(progress.back().toLongLong(), 20480);
    // The file's path is printed too and brings its own dots, at least the one before "bin", so
    // these are added to the two expected for 160 blocks.
    const QString console = r.log.joined("update_console");
    EXPECT_EQ(console.count('.'), 2 + QString::fromStdString(file).count('.'))
        << console.toStdString();
    EXPECT_TRUE(console.endsWith("\n==========Done==========\n")) << console.toStdString();
    EXPECT_TRUE(r.idle_in(State::HOLD_BOOTLOADER));
}

// Two requests made back to back, the second while the first may already run, each program
// their own files, in order.
TEST(Update, QuickSuccessiveRequestsKeepTheirOwnFiles) {
    Rig r;
    TempDir images;
    SimProcess sim({"--images", images.path()}, r.ports.path());
    r.worker.connect_device(QString::fromStdString(sim.port()), detail("Module"));
    ASSERT_TRUE(r.connected());
    ASSERT_TRUE(r.idle_in(State::HOLD_BOOTLOADER));
    const auto first = write_bytes(r.files / "first.bin", 300, 1);
    const auto second = write_bytes(r.files / "second.bin", 500, 2);
    r.worker.set_pending_update("", QString::fromStdString(first), "");
    // No wait in between: the second request must be accepted whatever the worker is doing with
    // the first, and must not replace its file.
    r.worker.set_pending_update("", QString::fromStdString(second), "");
    ASSERT_TRUE(wait_until([&] { return r.log.count("update_complete") == 2; }, 30s))
        << r.log.joined("update_error").toStdString();
    std::vector<std::filesystem::path> stored;
    for (const auto& e : std::filesystem::directory_iterator(images.path())) {
        stored.push_back(e.path());
    }
    // A directory is listed in no particular order. The comparison below relies on the simulator's
    // file names sorting in the order the images arrived.
    std::sort(stored.begin(), stored.end());
    ASSERT_EQ(stored.size(), 2u);
    // Rounds up to whole blocks of 128 and fills the rest with FF: 300 bytes become (300 + 127) /
    // 128 = 3 blocks or 384 bytes, and 500 become 512.
    auto padded = [](std::vector<char> v) {
        v.resize((v.size() + 127) / 128 * 128, static_cast<char>(0xFF));
        return v;
    };
    EXPECT_EQ(read_all(stored[0]), padded(read_all(first)));
    EXPECT_EQ(read_all(stored[1]), padded(read_all(second)));
}

TEST(Update, NoFileAtAllOnlyCompletes) {
    Rig r;
    SimProcess sim({}, r.ports.path());
    r.worker.connect_device(QString::fromStdString(sim.port()), detail("Module"));
    ASSERT_TRUE(r.connected());
    ASSERT_TRUE(r.idle_in(State::HOLD_BOOTLOADER));
    r.log.events.clear();
    r.worker.set_pending_update("", "", "");
    ASSERT_TRUE(wait_until([&] { return r.log.has("update_complete"); }));
    // With the filter off, this also shows that no console text and no progress was sent for an
    // empty request.
    EXPECT_EQ(r.log.names({}), std::vector<std::string>{"update_complete"});
}

// A step that fails says what failed as the engine types it, before its error text.
TEST(Update, ARefusedImageIsTypedAtItsStepBeforeTheError) {
    Rig r;
    SimProcess sim({"--fail-image-commands", "3"}, r.ports.path());
    r.worker.connect_device(QString::fromStdString(sim.port()), detail("Module"));
    ASSERT_TRUE(r.connected());
    ASSERT_TRUE(r.idle_in(State::HOLD_BOOTLOADER));
    std::vector<std::string> order;
    std::optional<tandrel::engine::Failure> failure;
    std::vector<tandrel::engine::Event> results;
    // All three slots are direct, so they run on the worker's thread at the moment of emission and
    // `order` is the true order. The test reads these variables only after "finished" has reached
    // it, when that thread writes no more. They have to be connected before the update is
    // requested.
    QObject::connect(
        &r.worker, &SerialWorker::run_ended, &r.worker,
        [&](const tandrel::engine::Event& e) {
            results.push_back(e);
            order.push_back("run_ended");
        },
        Qt::DirectConnection);
    QObject::connect(
        &r.worker, &SerialWorker::step_failed, &r.worker,
        [&](const tandrel::engine::Failure& f) {
            failure = f;
            order.push_back("step_failed");
        },
        Qt::DirectConnection);
    QObject::connect(
        &r.worker, &SerialWorker::update_error, &r.worker,
        [&](const QString&) { order.push_back("update_error"); }, Qt::DirectConnection);
    const auto file = write_bytes(r.files / "app.bin", 300, 1);
    r.worker.set_pending_update(QString::fromStdString(file), "", "");
    ASSERT_TRUE(wait_until([&] { return r.log.has("finished"); }, 30s));
    EXPECT_EQ(order, (std::vector<std::string>{"run_ended", "step_failed", "update_error"}));
    // Ends the test if no failure was reported, since the optional is dereferenced right after.
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, tandrel::engine::Step::USER_APP);
    EXPECT_EQ(failure->kind, tandrel::engine::FailureKind::IMAGE_REFUSED);
    EXPECT_EQ(failure->role, tandrel::engine::ImageRole::USER_APP);
    // The run's one RESULT says the same, with the refused attempts as retries and no image.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].result, tandrel::engine::Result::FAIL);
    EXPECT_EQ(results[0].failure, failure);
    // Three image commands are refused: the first attempt and two more, and only the latter count
    // as retries.
    EXPECT_EQ(results[0].retries, 2);
    EXPECT_TRUE(results[0].images.empty());
    EXPECT_EQ(results[0].module_id, r.log.joined("update_module_id").toStdString());
    // The text the window showed before stays the library's.
    EXPECT_TRUE(r.log.joined("update_error").startsWith("partition error"))
        << r.log.joined("update_error").toStdString();
}

// Every run on one connection ends with one RESULT of its own: the images that went in (under
// their commands, with the digest of the bytes sent) and nothing of the run before; a stop ends
// the run in progress as cancelled, at the step it cut short.
TEST(Update, EachRunEndsWithItsOwnEngineResult) {
    Rig r;
    TempDir images;
    // The line speed keeps the last update of this test going long enough to be interrupted: 48
    // KiB is 384 blocks, and at 115200 baud with ten bits a byte it takes about four seconds.
    SimProcess sim({"--images", images.path(), "--baud", "115200"}, r.ports.path());
    r.worker.connect_device(QString::fromStdString(sim.port()), detail("Module"));
    ASSERT_TRUE(r.connected());
    ASSERT_TRUE(r.idle_in(State::HOLD_BOOTLOADER));
    std::vector<tandrel::engine::Event> results;
    // Not a direct connection, unlike in the test above: the slot runs on the test's thread, so
    // the waits below may look at `results` while the worker is running.
    QObject::connect(&r.worker, &SerialWorker::run_ended, &r.worker,
                     [&](const tandrel::engine::Event& e) { results.push_back(e); });
    const auto sys = write_bytes(r.files / "sys.bin", 300, 1);
    const auto app = write_bytes(r.files / "app.bin", 200, 2);
    r.worker.set_pending_update("", "", QString::fromStdString(sys));
    ASSERT_TRUE(wait_until([&] { return results.size() == 1; }, 20s));
    r.worker.set_pending_update(QString::fromStdString(app), "", "");
    ASSERT_TRUE(wait_until([&] { return results.size() == 2; }, 20s));
    const auto expect_only = [](const tandrel::engine::Event& e, const std::string& file,
                                const char* command) {
        EXPECT_EQ(e.kind, tandrel::engine::EventKind::RESULT);
        EXPECT_EQ(e.result, tandrel::engine::Result::PASS);
        EXPECT_FALSE(e.failure);
        EXPECT_EQ(e.retries, 0);
        EXPECT_LE(e.started, e.ended);
        // Inside a lambda this leaves only the lambda, which is enough to keep `images[0]` from
        // being read when the list is empty. The caller goes on with its next check.
        ASSERT_EQ(e.images.size(), 1u);
        EXPECT_EQ(e.images[0].name, file);
        EXPECT_EQ(e.images[0].command, command);
        const std::vector<char> bytes = read_all(file);
        // Size and digest are those of the file itself, without the filling of its last block: 300
        // for the system image, not 384.
        EXPECT_EQ(e.images[0].size, bytes.size());
        EXPECT_EQ(e.images[0].sha256,
                  QCryptographicHash::hash(QByteArray(bytes.data(), qsizetype(bytes.size())),
                                           QCryptographicHash::Sha256)
                      .toHex()
                      .toStdString());
    };
    expect_only(results[0], sys, "a4000");
    expect_only(results[1], app, "s");

    const auto big = write_bytes(r.files / "big.bin", 48 * 1024, 3);
    // Otherwise the progress of the two earlier runs would satisfy the next wait, and the stop
    // could come before this run had sent a block.
    r.log.events.clear();
    r.worker.set_pending_update(QString::fromStdString(big), "", "");
    ASSERT_TRUE(wait_until([&] { return r.log.count("update_progress") > 4; }, 20s));
    r.worker.request_stop();
    ASSERT_TRUE(wait_until([&] { return r.log.has("finished"); }, 10s));
    // The result was emitted before the thread ended, and queued signals keep their order, so it
    // is here once "finished" is. A count of three also shows that the stop did not add a second
    // result.
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[2].result, tandrel::engine::Result::CANCELLED);
    ASSERT_TRUE(results[2].failure);
    EXPECT_EQ(results[2].failure->kind, tandrel::engine::FailureKind::CANCELLED);
    EXPECT_EQ(results[2].failure->step, tandrel::engine::Step::USER_APP);
    EXPECT_TRUE(results[2].images.empty());
}

// A run asked for and stopped at once still ends with one RESULT, whether the worker had taken
// it yet or not: cancelled, with nothing sent. The module never asks for blocks, so the first run
// cannot have gone in before the stop, and the second is still queued behind it.
TEST(Update, ARunStoppedBeforeItStartsStillEnds) {
    Rig r;
    SimProcess sim({"--no-c"}, r.ports.path());
    r.worker.connect_device(QString::fromStdString(sim.port()), detail("Module"));
    ASSERT_TRUE(r.connected());
    ASSERT_TRUE(r.idle_in(State::HOLD_BOOTLOADER));
    std::vector<tandrel::engine::Event> results;
    QObject::connect(&r.worker, &SerialWorker::run_ended, &r.worker,
                     [&](const tandrel::engine::Event& e) { results.push_back(e); });
    const auto app = write_bytes(r.files / "app.bin", 200, 2);
    r.worker.set_pending_update(QString::fromStdString(app), "", "");
    r.worker.set_pending_update(QString::fromStdString(app), "", "");
    r.worker.request_stop();
    ASSERT_TRUE(wait_until([&] { return r.log.has("finished"); }, 10s));
    // Delivers anything still queued before the count, so that a surplus result would be noticed
    // as well as a missing one.
    QCoreApplication::processEvents();
    ASSERT_EQ(results.size(), 2u);
    for (const auto& e : results) {
        EXPECT_EQ(e.result, tandrel::engine::Result::CANCELLED);
        EXPECT_TRUE(e.images.empty());
    }
}

// --- log requests ---

TEST(LogPurge, RefusedThreeTimesReportsButKeepsTheConnection) {
    Rig r;
    SimProcess sim({"--purge-fail"}, r.ports.path());
    r.worker.connect_device(QString::fromStdString(sim.port()), detail("Module"));
    ASSERT_TRUE(r.connected());
    ASSERT_TRUE(r.idle_in(State::HOLD_BOOTLOADER));
    r.log.events.clear();
    r.worker.perform_log_purge();
    ASSERT_TRUE(wait_until([&] { return r.log.has("log_processing_done"); }));
    // The unfiltered list shows that a refused purge sends no "log_load", so the window keeps the
    // log it has. The done signal still comes, after the error, and ends the request for the
    // window.
    EXPECT_EQ(r.log.names({}),
              (std::vector<std::string>{"update_console", "update_error", "log_processing_done"}));
    EXPECT_EQ(r.log.first("update_console")->value.toString(), "Purging logs\n");
    EXPECT_EQ(r.log.first("update_error")->value.toString(), "Failed to purge logs\n");
    // Still connected: a log load right after works.
    r.log.events.clear();
    // The log was cleared just before, because both requests end with the same signal and the wait
    // would otherwise be satisfied by the purge.
    r.worker.perform_log_load();
    ASSERT_TRUE(wait_until([&] { return r.log.has("log_processing_done"); }));
    EXPECT_EQ(r.log.names({}), (std::vector<std::string>{"log_load", "log_processing_done"}));
    EXPECT_FALSE(r.log.has("finished"));
}

TEST(LogPurge, AcceptedEmptiesTheLog) {
    Rig r;
    const auto log_file = write_bytes(r.files / "log.bin", 64, 5);
    SimProcess sim({"--log", log_file}, r.ports.path());
    r.worker.connect_device(QString::fromStdString(sim.port()), detail("Module"));
    ASSERT_TRUE(r.connected());
    // Requests queued right after connecting wait for the idle state and run in order; the
    // keep-alive in between must not spoil the dump.
    r.log.events.clear();
    r.worker.perform_log_purge();
    r.worker.perform_log_load();
    // Two are expected, one for each request. The connection's own has been cleared; it came
    // before "device_connected", so it cannot arrive late and be counted here.
    ASSERT_TRUE(wait_until([&] { return r.log.count("log_processing_done") == 2; }))
        << r.log.joined("update_error").toStdString();
    const auto loads = r.log.values("log_load");
    // A purge that succeeds sends the log too, now empty, so the two requests give two loads. The
    // 64 bytes the simulator started with must appear in neither.
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_TRUE(loads[0].toByteArray().isEmpty());
    EXPECT_TRUE(loads[1].toByteArray().isEmpty());
    EXPECT_FALSE(r.log.has("update_error"));
}

// --- a module that answers the keep-alive and never ends its line ---

// Connects to a module_sim with --endless-reply and waits until its keep-alive answer has turned
// into the endless stream (the simulator's trace says so).
bool stream_started(Rig& r, const SimProcess& sim, const std::string& trace) {
    // The simulator must have been started with its trace going to the file named by `trace`. The
    // result is false if the connection fails or the stream does not begin in time, so callers
    // assert it.
    r.worker.connect_device(QString::fromStdString(sim.port()), detail("Module"));
    return r.connected() && wait_until([&] {
               return tandrel::test::read_file(trace).find("for ever") != std::string::npos;
           });
}

TEST(EndlessReply, ALogRequestEndsTheWorkerWithAClearErrorInsteadOfHanging) {
    Rig r;
    const std::string trace = r.files.file("trace.txt");
    SimProcess sim({"--endless-reply", "--trace"}, r.ports.path(), trace);
    ASSERT_TRUE(stream_started(r, sim, trace));
    r.log.events.clear();
    r.worker.perform_log_load();
    // No line speed is given here, unlike in the next test, so the stream is not slowed down and
    // the reply's size limit is reached well within this time.
    ASSERT_TRUE(wait_until([&] { return r.log.has("finished"); }, 5s));
    const QString error = r.log.joined("update_error");
    EXPECT_TRUE(error.startsWith("The module keeps sending without ending its line"))
        << error.toStdString();
    EXPECT_TRUE(error.contains("Reset the module")) << error.toStdString();
    // The simulator is still alive, so the port is closed because the worker let go of it and not
    // because the device went away.
    EXPECT_EQ(open_descriptors(sim.port()), 0);
}

TEST(EndlessReply, AStopDuringTheLogRequestEndsWithinASecond) {
    Rig r;
    const std::string trace = r.files.file("trace.txt");
    // Paced like a real line, the stream takes seconds to reach the reply's size bound, so the
    // stop finds the worker reading it.
    SimProcess sim({"--endless-reply", "--trace", "--baud", "9600"}, r.ports.path(), trace);
    ASSERT_TRUE(stream_started(r, sim, trace));
    r.log.events.clear();
    r.worker.perform_log_load();
    // The request is only queued by the call above. Without this wait the stop could come before
    // the reply is being read, and the test would measure the wrong thing.
    ASSERT_TRUE(wait_until([&] { return r.worker.state() == State::LOG_LOAD; }));
    QElapsedTimer t;
    t.start();
    EXPECT_TRUE(r.worker.shutdown());
    EXPECT_LE(t.elapsed(), 1000);
    EXPECT_FALSE(r.log.has("update_error")) << r.log.joined("update_error").toStdString();
}

// --- boot and listen ---

TEST(Boot, RelaysTheApplicationsOutput) {
    Rig r;
    // The simulator replaces {n} with a running number, so the first line reads "tick 1". The
    // checks can then tell whether the start of the output was lost.
    SimProcess sim({"--app-interval", "50", "--app-text", "tick {n}"}, r.ports.path());
    r.worker.connect_device(QString::fromStdString(sim.port()), detail("Module"));
    ASSERT_TRUE(r.connected());
    r.worker.perform_boot();
    r.worker.perform_log_load();  // never carried out once listening
    // Waiting for the third line also gives the log request above time to be carried out by
    // mistake before the count below is taken.
    ASSERT_TRUE(wait_until([&] { return r.log.joined("serial_console").contains("tick 3\r\n"); }));
    EXPECT_TRUE(r.log.joined("serial_console").startsWith("tick 1\r\n"));
    // The log has not been cleared since the start, so this also shows that connecting writes
    // nothing to the update console.
    EXPECT_EQ(r.log.values("update_console").front().toString(), "Booting device\n");
    EXPECT_EQ(r.worker.state(), State::LISTEN);
    // A second one would mean that the log request had been answered after the boot.
    EXPECT_EQ(r.log.count("log_processing_done"), 1);  // the connect's
}

// --- unplugging ---

struct UnplugCase {
    // `boot_first` chooses the wait in which the port disappears: holding the bootloader, or
    // listening to the application's output.
    const char* name;
    bool boot_first;
};

void PrintTo(const UnplugCase& c, std::ostream* os) {
    *os << c.name;
}

class Unplug : public ::testing::TestWithParam<UnplugCase> {};

TEST_P(Unplug, ReportsWithinASecondAndAHalfAndReleasesThePort) {
    Rig r;
    auto sim = std::make_unique<SimProcess>(std::vector<std::string>{"--app-interval", "100"},
                                            r.ports.path());
    const std::string port = sim->port();
    r.worker.connect_device(QString::fromStdString(port), detail("Module"));
    ASSERT_TRUE(r.connected());
    if (GetParam().boot_first) {
        r.worker.perform_boot();
        // Output has arrived, so the worker is known to be reading from the application when the
        // port goes away.
        ASSERT_TRUE(wait_until([&] { return r.log.has("serial_console"); }));
    } else {
        ASSERT_TRUE(r.idle_in(State::HOLD_BOOTLOADER));
    }
    // Shows that the count does find the open port, which gives the zero at the end its meaning.
    EXPECT_EQ(open_descriptors(port), 1);
    // Taken from the log's own clock so that it can be compared with `at_ms`, and before the stop,
    // so the time the simulator needs to end counts towards the limit.
    const qint64 unplugged = r.log.clock.elapsed();
    sim->stop();
    ASSERT_TRUE(wait_until([&] { return r.log.has("finished"); }, 5s));
    const Event* error = r.log.first("update_error");
    // Ends the test when there was no error, because the pointer is used next.
    ASSERT_NE(error, nullptr);
    EXPECT_LE(error->at_ms - unplugged, 1500);
    EXPECT_FALSE(error->value.toString().isEmpty());
    EXPECT_EQ(open_descriptors(port), 0);
}

INSTANTIATE_TEST_SUITE_P(Worker, Unplug,
                         ::testing::Values(UnplugCase{"Idle", false},
                                           UnplugCase{"Listening", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- stopping ---

struct StopCase {
    const char* name;
    std::vector<std::string> sim_args;  // no simulator when empty and not `auto_port`
    // This alone decides whether a simulator runs: "HoldingTheBootloader" has no arguments and
    // still starts one.
    bool start_sim;
    bool auto_port;
    // Brings the worker into the wait to be cut; returns false if it could not.
    std::function<bool(Rig&, const std::string& port)> enter;
};

// Without this GoogleTest would print the raw bytes of a struct that holds strings and a function.
void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class Stop : public ::testing::TestWithParam<StopCase> {};

TEST_P(Stop, EndsWithinASecondWithoutAnError) {
    const StopCase& c = GetParam();
    Rig r;
    std::unique_ptr<SimProcess> sim;
    if (c.start_sim) sim = std::make_unique<SimProcess>(c.sim_args, r.ports.path());
    // Stays empty without a simulator; the cases that run this way ignore the port they are given.
    const std::string port = sim ? sim->port() : std::string();
    // A case that cannot reach its wait fails here, so the time below is only taken when there was
    // something to interrupt.
    ASSERT_TRUE(c.enter(r, port));
    QElapsedTimer t;
    t.start();
    r.worker.request_stop();
    // Longer than the second allowed below, so a stop that is merely slow fails with its measured
    // time instead of just running into the timeout.
    ASSERT_TRUE(wait_until([&] { return r.log.has("finished"); }, 3s));
    EXPECT_LE(t.elapsed(), 1000);
    EXPECT_FALSE(r.log.has("update_error")) << r.log.joined("update_error").toStdString();
    // Without a port there is nothing to look for, and an empty path would match every open
    // descriptor of the process.
    if (!port.empty()) {
        EXPECT_EQ(open_descriptors(port), 0);
    }
    // A second shutdown neither waits nor fails.
    EXPECT_TRUE(r.worker.shutdown());
}

// Returns once the connection is announced. Cases that need the worker to be holding the
// bootloader check that separately.
bool connect_module(Rig& r, const std::string& port) {
    r.worker.connect_device(QString::fromStdString(port), detail("Module"));
    return r.connected();
}

INSTANTIATE_TEST_SUITE_P(
    EveryWait, Stop,
    ::testing::Values(
        StopCase{"Idle",
                 {},
                 false,
                 false,
                 [](Rig& r, const std::string&) {
                     // No request is made here: the thread only has to be running, with nothing to
                     // do.
                     return wait_until([&] { return r.worker.isRunning(); });
                 }},
        StopCase{"HotPlugWait",
                 {},
                 false,
                 true,
                 [](Rig& r, const std::string&) {
                     r.worker.connect_device(QString(SerialWorker::PORT_AUTO), detail("Module"));
                     // The first connection message shows that the worker has begun to wait for a
                     // device; none is ever plugged in.
                     return wait_until([&] { return r.log.has("connection_msg"); });
                 }},
        StopCase{"Capture",
                 {"--silent"},
                 true,
                 false,
                 [](Rig& r, const std::string& port) {
                     r.worker.connect_device(QString::fromStdString(port), detail("Module"));
                     // The chip type is reported before the module id is known, and a silent
                     // module never gives its id, so from here on the worker is trying to reach
                     // the module.
                     return wait_until([&] { return r.log.has("update_chip_type"); });
                 }},
        StopCase{"HoldingTheBootloader",
                 {},
                 true,
                 false,
                 [](Rig& r, const std::string& port) {
                     return connect_module(r, port) && r.idle_in(State::HOLD_BOOTLOADER);
                 }},
        StopCase{"Programming",
                 {"--baud", "9600"},
                 true,
                 false,
                 [](Rig& r, const std::string& port) {
                     if (!connect_module(r, port) || !r.idle_in(State::HOLD_BOOTLOADER)) {
                         return false;
                     }
                     // 64 KiB is 512 blocks, which at 9600 baud and ten bits a byte takes over a
                     // minute, so the stop after two progress reports falls in the middle of the
                     // transfer.
                     const auto file = write_bytes(r.files / "big.bin", 64 * 1024, 9);
                     r.worker.set_pending_update(QString::fromStdString(file), "", "");
                     return wait_until([&] { return r.log.count("update_progress") >= 2; });
                 }},
        StopCase{"Listening",
                 {"--app-interval", "5000"},
                 true,
                 false,
                 [](Rig& r, const std::string& port) {
                     if (!connect_module(r, port)) return false;
                     r.worker.perform_boot();
                     // The application writes only every five seconds, longer than the second
                     // allowed for stopping, so the worker cannot rely on incoming output to wake
                     // it.
                     return wait_until([&] { return r.worker.state() == State::LISTEN; });
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
