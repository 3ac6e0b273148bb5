#pragma once
// Process-wide diagnostics: one line format, WARNING and above to standard error, named loggers.
#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace tandrel::logging {

using Logger = std::shared_ptr<spdlog::logger>;

// Line format: "2024-05-01 14:03:22,517 MainWindow WARNING: text" (local time, name padded to 8).
inline constexpr const char* PATTERN = "%Y-%m-%d %H:%M:%S,%e %-8n %*: %v";

// Installs the stderr sink and the threshold (default: warning) for every logger made by get().
// Safe to call more than once; the last call wins for loggers created afterwards and existing ones.
void setup(spdlog::level::level_enum threshold = spdlog::level::warn);

// The named logger, created on first use with the process-wide sink and threshold.
Logger get(const std::string& name);

// A logger that drops everything; for code that was given none.
Logger disabled();

// The level name as records show it: DEBUG, INFO, WARNING, ERROR, CRITICAL.
const char* level_name(spdlog::level::level_enum level);

// A formatter with the process-wide pattern, for sinks that tests or tools attach themselves.
std::unique_ptr<spdlog::formatter> make_formatter();

}  // namespace tandrel::logging
