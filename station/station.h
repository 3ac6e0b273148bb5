#pragma once
// The production station: every Zentrik unit plugged in is programmed with the job, in parallel,
// one engine Unit per unit on its own thread, up to a number of slots at once; more wait in plug
// order. A unit is one USB device, its slot the USB location without the interface. A unit that
// ended stays ended while plugged in; unplugging it, or another unit in its slot (a new plugging
// at the same path), starts a new run. The station itself writes every run's record, on a thread
// of its own, so a slow or locked history never holds up a unit.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <QString>

#include "engine/events.h"
#include "engine/job.h"
#include "engine/records.h"
#include "engine/unit.h"
#include "station/job.h"

namespace tandrel::station {

using engine::Event;
using engine::EventKind;
using engine::Result;
using engine::Summary;

inline constexpr int DEFAULT_SLOTS = 16;
inline constexpr int MAX_SLOTS = 256;

// Where the station records every run.
struct RecordSettings {
    QString tool;          // "tandrel-station", "tandrel station tab"
    QString history_file;  // empty: this user's history
    QString host;          // empty: this computer's name
};

struct StationOptions {
    int parallel = DEFAULT_SLOTS;  // units programmed at once
    // Program only the units present at start; done() once they have all ended.
    bool once = false;
    std::chrono::milliseconds poll{250};  // how often the ports are listed
    engine::UnitSettings unit;            // ports lister, waits, where purge copies go
    // USB locations (a hub's, like "1-1", or a port's, like "1-1.4") whose units the station may
    // take; empty: every Zentrik unit. No other port is opened.
    std::vector<std::string> locations;
    // Every result is recorded there; none: results are only reported.
    std::optional<RecordSettings> records;
};

class Station {
  public:
    // Called from the station's threads, one event at a time, in order.
    using EventFn = std::function<void(const Event&)>;

    // The job's images have been read and checked (prepare_station_job).
    Station(engine::Job job, StationOptions options, EventFn on_event);
    // Stops like stop() if still running.
    ~Station();
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // Lists the ports once (units present now) and starts watching.
    void start();
    // Cancels every running and waiting unit the safe way, waits for their threads (about a
    // second at most) and for the records of every result, then emits the summary. Idempotent.
    void stop();
    // With `once`: true once every unit present at start has ended and been recorded. Waits up
    // to `timeout`.
    bool wait_done(std::chrono::milliseconds timeout);

    Summary summary() const;
    bool running() const;

  private:
    struct Slot {
        engine::UnitPorts ports;
        std::string plug_id;
        std::chrono::system_clock::time_point found;
        std::unique_ptr<engine::Unit> unit;
        std::jthread thread;
        enum class State { WAITING, RUNNING, ENDED } state = State::WAITING;
        bool ended_unplugged = false;
    };

    void watch(std::stop_token stop);
    void scan();
    void start_waiting();
    void publish(const Event& event);  // serialises the stream
    void count(const Event& result);   // under _mutex
    void queue_record(const Event& result);
    void write_records(std::stop_token stop);
    bool allowed(const std::string& slot) const;

    engine::Job _job;
    StationOptions _options;
    EventFn _on_event;
    std::unique_ptr<engine::RecordWriter> _records;

    mutable std::mutex _mutex;  // guards the slots, the queues and the counters
    std::mutex _emit_mutex;     // one event at a time
    std::condition_variable_any _changed;
    std::map<std::string, std::shared_ptr<Slot>> _slots;
    std::deque<std::string> _waiting;  // in plug order
    std::deque<Event> _to_record;
    int _recording = 0;  // results taken by the writer and not yet written
    Summary _summary;
    bool _started = false;
    bool _stopped = false;
    bool _accepting = true;  // false after the first scan with `once`
    std::jthread _watcher;
    std::jthread _writer;
};

// The job's images read once, with their digests checked and merged files split, ready for the
// station. Throws engine::JobError naming the file; no unit is touched.
engine::Job prepare_station_job(const Job& job);

// The slot of a USB location: "1-1.4:1.3" -> "1-1.4".
std::string slot_of(const std::string& location);
// Whether a unit in `slot` lies at or below one of `locations` ("1-1" takes "1-1.4" and
// "1-1.4.2", not "1-10"); true for no locations.
bool location_allowed(const std::string& slot, const std::vector<std::string>& locations);

}  // namespace tandrel::station
