/*
 * Checks the text layout that the formatter gives to log lines, and that asking twice for a logger
 * name yields one shared object, which lets warnings through and holds back info messages.
 */
#include "common/logging.h"

#include <regex>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

namespace {

TEST(Logging, LineFormatMatchesTheDiagnosticLayout) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_formatter(tandrel::logging::make_formatter());
    spdlog::logger logger("Sim", sink);
    logger.warn("port {} gone", "/dev/pts/3");
    logger.error("x");
    // regex_match has to cover the entire output, so an extra line or a missing line feed fails as
    // well as a wrong column.
    std::regex line(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} Sim      WARNING: port /dev/pts/3 gone\n)"
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} Sim      ERROR: x\n)");
    EXPECT_TRUE(std::regex_match(out.str(), line)) << out.str();
}

TEST(Logging, NamedLoggersAreSharedAndFilteredAtWarning) {
    tandrel::logging::setup();
    auto a = tandrel::logging::get("ZentrikModuleUpdate");
    EXPECT_EQ(a, tandrel::logging::get("ZentrikModuleUpdate"));
    EXPECT_FALSE(a->should_log(spdlog::level::info));
    EXPECT_TRUE(a->should_log(spdlog::level::warn));
    EXPECT_FALSE(tandrel::logging::disabled()->should_log(spdlog::level::critical));
}

}  // namespace
