#pragma once
// The production station: every Zentrik unit plugged in is programmed with the job, in parallel,
// one session per unit on its own thread, up to a number of slots at once; more wait in order.
// A unit is one USB device, its slot the USB location without the interface. A unit that ended
// stays ended while plugged in; unplugging it (or a new unit in its slot) starts a new run.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "station/events.h"
#include "station/job.h"
#include "station/unit_session.h"

namespace tandrel::station {

inline constexpr int DEFAULT_SLOTS = 16;
inline constexpr int MAX_SLOTS = 256;

struct StationOptions {
    int parallel = DEFAULT_SLOTS;  // units programmed at once
    // Program only the units present at start; done() once they have all ended.
    bool once = false;
    std::chrono::milliseconds poll{250};  // how often the ports are listed
    SessionSettings session;              // ports lister, waits, where purge copies go
};

struct Summary {
    int passed = 0, failed = 0, cancelled = 0;
};

class Station {
  public:
    // Called from the station's threads, one event at a time, in order.
    using EventFn = std::function<void(const Event&)>;

    // The job must have been checked (verify_job_files) by the caller.
    Station(Job job, StationOptions options, EventFn on_event);
    // Stops like stop() if still running.
    ~Station();
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // Lists the ports once (units present now) and starts watching.
    void start();
    // Cancels every running and waiting unit the safe way, waits for their threads (about a
    // second at most), then emits the summary. Idempotent.
    void stop();
    // With `once`: true once every unit present at start has ended. Waits up to `timeout`.
    bool wait_done(std::chrono::milliseconds timeout);

    Summary summary() const;
    bool running() const;

  private:
    struct Unit {
        UnitPorts ports;
        std::unique_ptr<UnitSession> session;
        std::jthread thread;
        enum class State { WAITING, RUNNING, ENDED } state = State::WAITING;
    };

    void watch(std::stop_token stop);
    void scan();
    void start_waiting();
    void publish(Event event);  // serialises the stream and keeps the counters
    void end_unit(const std::string& slot, Result result, const std::string& error);

    Job _job;
    StationOptions _options;
    EventFn _on_event;

    mutable std::mutex _mutex;  // guards the units, the queue and the counters
    std::mutex _emit_mutex;     // one event at a time
    std::condition_variable _changed;
    std::map<std::string, std::shared_ptr<Unit>> _units;  // by slot
    std::deque<std::string> _waiting;
    Summary _summary;
    bool _started = false;
    bool _stopped = false;
    bool _accepting = true;  // false after the first scan with `once`
    std::jthread _watcher;
};

}  // namespace tandrel::station
