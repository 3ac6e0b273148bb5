// spdlog's compiled part, from the system's headers (configured, as the system's library is, for
// the external {fmt}), for a program that carries it inside itself.
#include <mutex>

#include <spdlog/common-inl.h>
#include <spdlog/details/backtracer-inl.h>
#include <spdlog/details/log_msg-inl.h>
#include <spdlog/details/log_msg_buffer-inl.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/details/os-inl.h>
#include <spdlog/details/periodic_worker-inl.h>
#include <spdlog/details/registry-inl.h>
#include <spdlog/logger-inl.h>
#include <spdlog/pattern_formatter-inl.h>
#include <spdlog/sinks/base_sink-inl.h>
#include <spdlog/sinks/sink-inl.h>
#include <spdlog/sinks/stdout_sinks-inl.h>
#include <spdlog/sinks/ansicolor_sink-inl.h>
#include <spdlog/sinks/stdout_color_sinks-inl.h>
#include <spdlog/details/console_globals.h>
#include <spdlog/spdlog-inl.h>

// The constructor that takes an initializer list of sinks forwards its begin and end to this range
// constructor. Instantiating it for that iterator type puts its code in this object file.
template SPDLOG_API spdlog::logger::logger(std::string name, sinks_init_list::iterator begin,
                                           sinks_init_list::iterator end);
// An explicit instantiation emits the class's members here, so code that sees only the
// declarations can link. With std::mutex, threads may share one sink.
template class SPDLOG_API spdlog::sinks::base_sink<std::mutex>;
// Locking a null_mutex does nothing, so a sink of this kind must be used from one thread at a
// time.
template class SPDLOG_API spdlog::sinks::base_sink<spdlog::details::null_mutex>;

// The bases are listed as well as the sinks below, because explicitly instantiating a derived
// class does not explicitly instantiate its base. console_mutex hands out one process-wide mutex,
// which keeps lines from separate console sinks from mixing.
template class SPDLOG_API spdlog::sinks::stdout_sink_base<spdlog::details::console_mutex>;
template class SPDLOG_API spdlog::sinks::stdout_sink_base<spdlog::details::console_nullmutex>;
template class SPDLOG_API spdlog::sinks::stdout_sink<spdlog::details::console_mutex>;
template class SPDLOG_API spdlog::sinks::stdout_sink<spdlog::details::console_nullmutex>;
template class SPDLOG_API spdlog::sinks::stderr_sink<spdlog::details::console_mutex>;
template class SPDLOG_API spdlog::sinks::stderr_sink<spdlog::details::console_nullmutex>;

// The colour sinks follow the same pattern: the shared base first, then its stdout and stderr
// forms, each with and without locking.
template class SPDLOG_API spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>;
template class SPDLOG_API spdlog::sinks::ansicolor_sink<spdlog::details::console_nullmutex>;
template class SPDLOG_API spdlog::sinks::ansicolor_stdout_sink<spdlog::details::console_mutex>;
template class SPDLOG_API spdlog::sinks::ansicolor_stdout_sink<spdlog::details::console_nullmutex>;
template class SPDLOG_API spdlog::sinks::ansicolor_stderr_sink<spdlog::details::console_mutex>;
template class SPDLOG_API spdlog::sinks::ansicolor_stderr_sink<spdlog::details::console_nullmutex>;
