#include "station/station.h"

#include <algorithm>

#include "tools/device/port_platform.h"

namespace tandrel::station {

namespace {

// A station gives up on a silent port sooner than the window: a line has more units waiting.
constexpr int CAPTURE_ATTEMPTS = 5;

engine::ImageChoice choice(const JobImage& image, std::string source = "file") {
    return {image.path, image.sha256, std::move(source)};
}

}  // namespace

std::string slot_of(const std::string& location) {
    return location.substr(0, location.find(':'));
}

bool location_allowed(const std::string& slot, const std::vector<std::string>& locations) {
    if (locations.empty()) return true;
    return std::any_of(locations.begin(), locations.end(), [&](const std::string& l) {
        if (l.empty() || !slot.starts_with(l)) return false;
        // At the location itself or on a port below it: "1-1" is "1-1.4"'s hub, not "1-10"'s.
        return slot.size() == l.size() || slot[l.size()] == '.' || slot[l.size()] == '-';
    });
}

engine::Job prepare_station_job(const Job& job) {
    engine::JobRequest request;
    request.name = job.name;
    if (job.lot) request.lot = job.lot->name;
    if (job.system_image) request.system_image = choice(*job.system_image);
    if (job.user_app) request.user_app = choice(*job.user_app);
    if (job.network_info) {
        std::string source = "file";
        if (job.network_info_source != NetworkInfoSource::FILE)
            source = !job.network_info_origin.empty() ? job.network_info_origin
                                                      : network_info_keyword(job.network_info_source);
        request.network_info = choice(*job.network_info, source);
    }
    if (job.ble_image) request.ble_image = choice(*job.ble_image);
    request.purge_logs = job.purge_logs;
    request.boot = job.boot;
    if (job.expect)
        request.expect = engine::OutputExpect{job.expect->pattern,
                                              std::chrono::milliseconds(job.expect->within_ms)};
    request.baud = job.baud;
    return engine::prepare_job(request);
}

Station::Station(engine::Job job, StationOptions options, EventFn on_event)
    : _job(std::move(job)), _options(std::move(options)), _on_event(std::move(on_event)) {
    _options.parallel = std::clamp(_options.parallel, 1, MAX_SLOTS);
    if (!_options.unit.ports) _options.unit.ports = device::system_port_lister();
    if (!_options.unit.capture_attempts) _options.unit.capture_attempts = CAPTURE_ATTEMPTS;
    if (_options.records) {
        engine::RecordContext context;
        context.tool = _options.records->tool;
        context.job = QString::fromStdString(_job.name);
        context.lot = QString::fromStdString(_job.lot);
        context.station = _options.records->host;
        _records = std::make_unique<engine::RecordWriter>(context, _options.records->history_file);
    }
}

Station::~Station() { stop(); }

bool Station::allowed(const std::string& slot) const {
    return location_allowed(slot, _options.locations);
}

void Station::publish(const Event& event) {
    std::lock_guard lock(_emit_mutex);
    if (_on_event) _on_event(event);
}

void Station::count(const Event& result) {
    switch (result.result) {
        case Result::PASS: ++_summary.passed; break;
        case Result::FAIL: ++_summary.failed; break;
        case Result::CANCELLED: ++_summary.cancelled; break;
        case Result::SKIPPED: ++_summary.skipped; break;
    }
}

void Station::queue_record(const Event& result) {
    if (!_records) return;
    {
        std::lock_guard lock(_mutex);
        _to_record.push_back(result);
    }
    _changed.notify_all();
}

void Station::write_records(std::stop_token stop) {
    // Ends once asked to and every queued result is written: stop() asks only after the last
    // unit has ended.
    for (;;) {
        Event result;
        {
            std::unique_lock lock(_mutex);
            _changed.wait(lock, stop, [this] { return !_to_record.empty(); });
            if (_to_record.empty()) return;
            result = std::move(_to_record.front());
            _to_record.pop_front();
            ++_recording;
        }
        // No lock of the station is held here: a history that makes us wait holds up nobody.
        const engine::RecordOutcome outcome = _records->write(result);
        Event record = result;
        record.kind = EventKind::RECORD;
        record.time = std::chrono::system_clock::now();
        record.run_uuid = outcome.run_uuid.toStdString();
        record.recorded = outcome.recorded;
        record.record_error = outcome.message.toStdString();
        publish(record);
        {
            std::lock_guard lock(_mutex);
            --_recording;
            if (!outcome.recorded) ++_summary.unrecorded;
        }
        _changed.notify_all();
    }
}

void Station::start() {
    {
        std::lock_guard lock(_mutex);
        if (_started) return;
        _started = true;
    }
    if (_records) _writer = std::jthread([this](std::stop_token stop) { write_records(stop); });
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
    struct Present {
        engine::UnitPorts ports;
        std::string plug_id;
    };
    // The present units by slot: the module's port decides; a Corvane's adapter joins it. Ports
    // of other makers, and outside the job's locations, are never looked at again.
    std::map<std::string, Present> present;
    for (const auto& port : _options.unit.ports->list_ports()) {
        if (!port.location) continue;
        const engine::DeviceKind* kind = engine::device_kind(port);
        if (!kind || !kind->has_bootloader) continue;
        const std::string slot = slot_of(*port.location);
        if (!allowed(slot) || present.count(slot)) continue;  // present: a kit's second channel
        present[slot] = {engine::UnitPorts{slot, port.device, {}, kind}, port.plug_id};
    }

    std::vector<Event> events;
    std::vector<std::shared_ptr<Slot>> finished;  // threads to join outside the lock
    {
        std::lock_guard lock(_mutex);
        if (_stopped) return;
        for (auto it = _slots.begin(); it != _slots.end();) {
            auto& slot = it->second;
            const auto now = present.find(it->first);
            // A unit that ended unplugged is gone even if a new one got the same port path.
            const bool gone = slot->state == Slot::State::ENDED && slot->ended_unplugged;
            const bool same = !gone && now != present.end() &&
                              now->second.ports.module_port == slot->ports.module_port &&
                              now->second.plug_id == slot->plug_id;
            if (same) {
                ++it;
                continue;
            }
            // Gone, or another plugging in the slot: the old run is over.
            if (slot->state == Slot::State::RUNNING) {
                if (now != present.end())
                    slot->unit->mark_swapped();
                else
                    slot->unit->mark_unplugged();
                slot->thread.request_stop();
                ++it;  // it reports how it ended; removed once ended
                continue;
            }
            if (slot->state == Slot::State::WAITING) {
                _waiting.erase(std::remove(_waiting.begin(), _waiting.end(), it->first),
                               _waiting.end());
                Event e;
                e.kind = EventKind::RESULT;
                e.slot = it->first;
                e.port = slot->ports.module_port;
                e.device = slot->ports.kind->name;
                e.result = Result::FAIL;
                e.step = engine::Step::WAITING;
                e.failure = engine::Failure{engine::Step::WAITING, engine::FailureKind::UNPLUGGED, {}, {}};
                e.started = slot->found;
                e.ended = e.time;
                count(e);
                events.push_back(std::move(e));
            }
            finished.push_back(slot);
            it = _slots.erase(it);
        }
        if (_accepting) {
            std::vector<std::string> fresh;
            for (const auto& [name, _] : present)
                if (!_slots.count(name)) fresh.push_back(name);
            // Found together: in the order of the hub's ports, 1-1.2 before 1-1.10.
            std::sort(fresh.begin(), fresh.end(), device::natural_less);
            for (const auto& name : fresh) {
                auto slot = std::make_shared<Slot>();
                slot->ports = present[name].ports;
                slot->plug_id = present[name].plug_id;
                slot->found = std::chrono::system_clock::now();
                _slots[name] = slot;
                _waiting.push_back(name);
                Event e;
                e.kind = EventKind::UNIT;
                e.time = slot->found;
                e.slot = name;
                e.port = slot->ports.module_port;
                e.device = slot->ports.kind->name;
                events.push_back(std::move(e));
            }
        }
    }
    // A unit that never started was never touched: it is reported, not recorded.
    for (const auto& e : events) publish(e);
    finished.clear();  // joins ended threads
    start_waiting();
    _changed.notify_all();
}

void Station::start_waiting() {
    std::lock_guard lock(_mutex);
    if (_stopped) return;
    int running = 0;
    for (auto& [_, slot] : _slots) running += slot->state == Slot::State::RUNNING;
    while (running < _options.parallel && !_waiting.empty()) {
        const std::string name = _waiting.front();
        _waiting.pop_front();
        auto slot = _slots.at(name);
        slot->state = Slot::State::RUNNING;
        ++running;
        slot->unit = std::make_unique<engine::Unit>(slot->ports, _options.unit, [this](const Event& e) {
            if (e.kind == EventKind::RESULT) {
                std::lock_guard lock(_mutex);
                count(e);
            }
            publish(e);
            // A port that was no Zentrik unit has no run to record.
            if (e.kind == EventKind::RESULT && e.result != Result::SKIPPED) queue_record(e);
        });
        Slot* raw = slot.get();
        slot->thread = std::jthread([this, raw](std::stop_token stop) {
            engine::run_job(*raw->unit, _job, stop);
            {
                std::lock_guard lock(_mutex);
                raw->state = Slot::State::ENDED;
                raw->ended_unplugged = raw->unit->unplugged();
            }
            _changed.notify_all();
            // A slot freed: the next waiting unit may start without waiting for the next scan.
            start_waiting();
        });
    }
}

void Station::stop() {
    std::vector<std::shared_ptr<Slot>> slots;
    std::vector<Event> cancelled;
    {
        std::lock_guard lock(_mutex);
        if (_stopped) return;
        _stopped = true;
        for (auto& [name, slot] : _slots) {
            if (slot->state == Slot::State::WAITING) {
                Event e;
                e.kind = EventKind::RESULT;
                e.slot = name;
                e.port = slot->ports.module_port;
                e.device = slot->ports.kind->name;
                e.result = Result::CANCELLED;
                e.step = engine::Step::WAITING;
                e.failure = engine::Failure{engine::Step::WAITING, engine::FailureKind::CANCELLED, {}, {}};
                e.started = slot->found;
                e.ended = e.time;
                count(e);
                cancelled.push_back(std::move(e));
                slot->state = Slot::State::ENDED;
            }
            slots.push_back(slot);
        }
        _waiting.clear();
    }
    _watcher.request_stop();
    for (auto& slot : slots) slot->thread.request_stop();
    for (const auto& e : cancelled) publish(e);
    if (_watcher.joinable()) _watcher.join();
    for (auto& slot : slots)
        if (slot->thread.joinable()) slot->thread.join();
    // Every result is queued by now: the writer ends once they are all written.
    _writer.request_stop();
    if (_writer.joinable()) _writer.join();
    Event summary;
    summary.kind = EventKind::SUMMARY;
    summary.summary = this->summary();
    if (_started) publish(summary);
    _changed.notify_all();
}

bool Station::wait_done(std::chrono::milliseconds timeout) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, timeout, [this] {
        if (_stopped) return true;
        const bool ended = std::all_of(_slots.begin(), _slots.end(), [](const auto& s) {
            return s.second->state == Slot::State::ENDED;
        });
        return ended && _to_record.empty() && _recording == 0;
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
