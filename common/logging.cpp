/*
 * Hands out spdlog loggers that share one stderr sink, one line format and one threshold, kept in
 * a process-wide state behind a mutex. setup() and get() may come in either order, as whichever
 * runs first creates the sink. The named loggers live in spdlog's registry, through which setup()
 * reaches those already made.
 */
#include "logging.h"

#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace tandrel::logging {
namespace {

class LevelNameFlag : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view name = level_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelNameFlag>();
    }
};

struct State {
    std::mutex mutex;
    spdlog::sink_ptr sink;
    spdlog::level::level_enum threshold = spdlog::level::warn;
};

State& state() {
    static State s;
    return s;
}

// The caller must hold s.mutex, since the first call creates the sink.
spdlog::sink_ptr sink_locked(State& s) {
    if (!s.sink) {
        s.sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        s.sink->set_formatter(make_formatter());
    }
    return s.sink;
}

}  // namespace

const char* level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "CRITICAL";
        default:
            return "NOTSET";
    }
}

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    // The flag is added before set_pattern(), which compiles the pattern and looks '*' up at that
    // moment.
    f->add_flag<LevelNameFlag>('*').set_pattern(PATTERN);
    return f;
}

void setup(spdlog::level::level_enum threshold) {
    auto& s = state();
    // Held to the end, so a get() in another thread cannot register a logger with the old
    // threshold after apply_all() has passed.
    std::lock_guard lock(s.mutex);
    s.threshold = threshold;
    sink_locked(s);
    spdlog::apply_all([&](const Logger& l) { l->set_level(threshold); });
}

Logger get(const std::string& name) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // register_logger() throws on a name already taken; looking up and registering under one lock
    // keeps two get() calls from colliding.
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, sink_locked(s));
    logger->set_level(s.threshold);
    spdlog::register_logger(logger);
    return logger;
}

// Not registered with spdlog, so setup() cannot switch it back on.
Logger disabled() {
    static Logger off = [] {
        auto l =
            std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::null_sink_mt>());
        l->set_level(spdlog::level::off);
        return l;
    }();
    return off;
}

}  // namespace tandrel::logging
