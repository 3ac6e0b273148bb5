/*
 * Polls the port list for plugged-in units and runs one UnitSession thread per unit, at most
 * _options.parallel at a time. scan() compares the listed ports with _units, drops units that went
 * away and queues new ones; start_waiting() turns queued units into running threads, and a thread
 * that ends calls it again to fill its place. Unit states, the queue and the counters change under
 * _mutex, while events go out through publish() once that lock is released. stop() is final: it
 * cancels, joins the threads and then emits the totals.
 */
#include "station/station.h"

#include <algorithm>
#include <set>

namespace tandrel::station {

Station::Station(Job job, StationOptions options, EventFn on_event)
    : _job(std::move(job)), _options(std::move(options)), _on_event(std::move(on_event)) {
    // A limit of 0 would leave start_waiting() starting nothing, so 0 becomes 1; 1000 becomes 256.
    _options.parallel = std::clamp(_options.parallel, 1, MAX_SLOTS);
    if (!_options.session.ports) _options.session.ports = device::system_port_lister();
}

Station::~Station() { stop(); }

// Callers do not hold _mutex here, so the handler can call summary() or running() without a
// deadlock. _emit_mutex stays held while the handler runs, so a slow handler delays the other
// units' events.
void Station::publish(Event event) {
    std::lock_guard lock(_emit_mutex);
    if (_on_event) _on_event(event);
}

void Station::start() {
    {
        std::lock_guard lock(_mutex);
        if (_started) return;
        _started = true;
    }
    // This first scan runs on the caller's thread, so the units present now are registered before
    // start() returns. The watcher begins after _accepting is settled; otherwise its scan could
    // admit a later unit despite `once`.
    scan();
    {
        std::lock_guard lock(_mutex);
        if (_options.once) _accepting = false;
    }
    _watcher = std::jthread([this](std::stop_token stop) { watch(stop); });
}

void Station::watch(std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(m);
            cv.wait_for(lock, stop, _options.poll, [] { return false; });
        }
        if (stop.stop_requested()) break;
        scan();
    }
}

void Station::scan() {
    // The present units by slot: the module's port decides; a Corvane's adapter joins it.
    std::map<std::string, UnitPorts> present;
    for (const auto& port : _options.session.ports->list_ports()) {
        const auto* entry = catalogue_entry(port);
        if (!entry || entry->ChipType != device::CHIP_TYPE_MODULE) continue;
        const std::string slot = slot_of(*port.location);
        // "1-1.4:1.0" and "1-1.4:1.1" share slot 1-1.4; the port listed first becomes the module
        // port.
        if (present.count(slot)) continue;  // a kit's second channel
        present[slot] = UnitPorts{slot, port.device, entry == &device::DEV_CORVANE_MM};
    }

    std::vector<Event> events;
    // A unit thread takes _mutex to mark itself ENDED and again in start_waiting(), so joining it
    // under that lock would deadlock.
    std::vector<std::shared_ptr<Unit>> finished;  // threads to join outside the lock
    {
        std::lock_guard lock(_mutex);
        if (_stopped) return;
        for (auto it = _units.begin(); it != _units.end();) {
            auto& unit = it->second;
            const auto now = present.find(it->first);
            // A unit that ended unplugged is gone even if a new one got the same port path.
            const bool gone = unit->state == Unit::State::ENDED && unit->session &&
                              unit->session->ended_unplugged();
            const bool same = !gone && now != present.end() &&
                              now->second.module_port == unit->ports.module_port;
            if (same) {
                ++it;
                continue;
            }
            // Gone, or another device in the slot: the old run is over.
            if (unit->state == Unit::State::RUNNING) {
                // The flag is set before the stop, so the interrupted session reports an unplug
                // and not a cancel. The map entry stays, which keeps a new device in this slot out
                // until the old thread has ended.
                unit->session->mark_unplugged();
                unit->thread.request_stop();
                ++it;  // it reports "unplugged" and ends; removed once ended
                continue;
            }
            if (unit->state == Unit::State::WAITING) {
                // A slot left in the queue would make _units.at() throw in start_waiting(). A
                // waiting unit has no session yet, so its RESULT is emitted and counted here.
                _waiting.erase(std::remove(_waiting.begin(), _waiting.end(), it->first),
                               _waiting.end());
                Event e;
                e.kind = EventKind::RESULT;
                e.slot = it->first;
                e.port = unit->ports.module_port;
                e.result = Result::FAIL;
                e.error = "unplugged";
                e.step = "waiting";
                ++_summary.failed;
                events.push_back(std::move(e));
            }
            finished.push_back(unit);
            it = _units.erase(it);
        }
        if (_accepting) {
            for (auto& [slot, ports] : present) {
                if (_units.count(slot)) continue;
                auto unit = std::make_shared<Unit>();
                unit->ports = ports;
                _units[slot] = unit;
                _waiting.push_back(slot);
                Event e;
                e.kind = EventKind::UNIT;
                e.slot = slot;
                e.port = ports.module_port;
                events.push_back(std::move(e));
            }
        }
    }
    for (auto& e : events) publish(std::move(e));
    finished.clear();  // joins ended threads
    start_waiting();
    _changed.notify_all();
}

void Station::start_waiting() {
    std::lock_guard lock(_mutex);
    if (_stopped) return;
    int running = 0;
    for (auto& [_, unit] : _units) running += unit->state == Unit::State::RUNNING;
    // With parallel 4, three units running and five queued, one starts and four stay queued.
    while (running < _options.parallel && !_waiting.empty()) {
        const std::string slot = _waiting.front();
        _waiting.pop_front();
        auto unit = _units.at(slot);
        unit->state = Unit::State::RUNNING;
        ++running;
        unit->session = std::make_unique<UnitSession>(
            unit->ports, _job, _options.session, [this](Event e) {
                // Counting comes before publishing, so a handler that calls summary() on a RESULT
                // finds it included.
                if (e.kind == EventKind::RESULT) {
                    std::lock_guard lock(_mutex);
                    if (e.result == Result::PASS) ++_summary.passed;
                    else if (e.result == Result::FAIL) ++_summary.failed;
                    else ++_summary.cancelled;
                }
                publish(std::move(e));
            });
        // Raw pointers keep the thread from owning its own Unit, which could then end up joining
        // itself. They stay valid because Unit declares thread after session, so the thread is
        // joined before the session is destroyed.
        UnitSession* session = unit->session.get();
        Unit* raw = unit.get();
        unit->thread = std::jthread([this, session, raw](std::stop_token stop) {
            session->run(stop);
            {
                std::lock_guard lock(_mutex);
                raw->state = Unit::State::ENDED;
            }
            _changed.notify_all();
            // A slot freed: the next waiting unit may start without waiting for the next scan.
            start_waiting();
        });
    }
}

void Station::stop() {
    std::vector<std::shared_ptr<Unit>> units;
    std::vector<Event> cancelled;
    {
        std::lock_guard lock(_mutex);
        if (_stopped) return;
        _stopped = true;
        for (auto& [slot, unit] : _units) {
            if (unit->state == Unit::State::WAITING) {
                Event e;
                e.kind = EventKind::RESULT;
                e.slot = slot;
                e.port = unit->ports.module_port;
                e.result = Result::CANCELLED;
                ++_summary.cancelled;
                cancelled.push_back(std::move(e));
                unit->state = Unit::State::ENDED;
            }
            units.push_back(unit);
        }
        _waiting.clear();
    }
    _watcher.request_stop();
    // The stop requests go out before the first join, so the sessions wind down side by side and
    // their delays do not add up.
    for (auto& unit : units) unit->thread.request_stop();
    for (auto& e : cancelled) publish(std::move(e));
    if (_watcher.joinable()) _watcher.join();
    for (auto& unit : units)
        if (unit->thread.joinable()) unit->thread.join();
    Event summary;
    summary.kind = EventKind::SUMMARY;
    {
        std::lock_guard lock(_mutex);
        summary.passed = _summary.passed;
        summary.failed = _summary.failed;
        summary.cancelled = _summary.cancelled;
    }
    if (_started) publish(std::move(summary));
    _changed.notify_all();
}

bool Station::wait_done(std::chrono::milliseconds timeout) {
    std::unique_lock lock(_mutex);
    // An empty map counts as done, so a start that found no unit returns true at once.
    return _changed.wait_for(lock, timeout, [this] {
        if (_stopped) return true;
        return std::all_of(_units.begin(), _units.end(),
                           [](const auto& u) { return u.second->state == Unit::State::ENDED; });
    });
}

Summary Station::summary() const {
    std::lock_guard lock(_mutex);
    return _summary;
}

bool Station::running() const {
    std::lock_guard lock(_mutex);
    return _started && !_stopped;
}

}  // namespace tandrel::station
