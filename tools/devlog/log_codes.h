#pragma once
// The event codes the module's firmware writes into its log, with the payload layout of each.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tandrel::devlog {

// Payload fields are unsigned little-endian integers of these widths, read in order without gaps.
enum class FieldWidth : std::uint8_t { U16 = 2, U32 = 4, U64 = 8 };

struct LogField {
    std::string_view name;
    FieldWidth width;
};

struct LogCode {
    std::uint16_t code;
    std::string_view name;
    std::span<const LogField> layout;  // empty: the event carries no payload

    constexpr std::size_t layout_size() const {
        std::size_t size = 0;
        for (const auto& field : layout) size += static_cast<std::size_t>(field.width);
        return size;
    }
};

// Codes 128 to 383 belong to the user application; its number is code - 128.
inline constexpr std::uint16_t FIRST_USER_CODE = 128;
inline constexpr std::uint16_t LAST_USER_CODE = 383;
// Listed in the table and also the highest user code: which one applies depends on the payload.
inline constexpr std::uint16_t CODE_SATELLITE_STATS = 383;
inline constexpr std::uint16_t CODE_RESET_REASON = 12;

namespace layouts {
using enum FieldWidth;
inline constexpr LogField INTERNAL_TEST[] = {{"Test1", U32}, {"Test2", U32}};
inline constexpr LogField WATCHDOG_RESET[] = {{"Job ID", U32}, {"PC", U32}, {"LR", U32}};
inline constexpr LogField SYSTEM_STATES[] = {{"Reset reason", U32},
                                             {"Wakeup times", U32},
                                             {"Last GNSS fix time", U32},
                                             {"Last job ID", U32},
                                             {"Watchdog timeouted job ID", U32},
                                             {"Watchdog timeout address", U32},
                                             {"Job ID of maximum run count", U32},
                                             {"Last log ID", U32},
                                             {"GNSS fix failures", U32},
                                             {"GNSS fix successes", U32},
                                             {"GNSS total fix time", U32},
                                             {"Job maximum run count", U32}};
inline constexpr LogField MCU_FAULTS[] = {{"CFSR", U32}, {"LR", U32}, {"PC", U32}, {"PSR", U32}};
inline constexpr LogField APPLICATION_STARTS[] = {{"Build hash", U64}, {"SDK version", U32}};
inline constexpr LogField ASSERTION_FAILURE[] = {{"Return address", U32}, {"Line number", U32}};
inline constexpr LogField STACK_LOW[] = {{"JobId", U32}, {"StackUsage", U32}};
inline constexpr LogField STACK_OVERFLOW[] = {{"JobId", U32}};
inline constexpr LogField MODULE_ID[] = {{"Module ID", U32}};
inline constexpr LogField RESET_REASON[] = {{"Reset reason", U32}};
inline constexpr LogField PERIODIC_STATES[] = {{"Reset reason", U32},
                                               {"Wakeup count", U32},
                                               {"Last GNSS fix time", U32},
                                               {"GNSS total fix time", U32},
                                               {"GNSS fix failures", U32},
                                               {"GNSS fix successes", U32},
                                               {"Last job ID", U32},
                                               {"Job ID of maximum run count", U32},
                                               {"Job maximum run count", U32},
                                               {"User jobs run count", U32},
                                               {"Last log ID", U32}};
inline constexpr LogField SATELLITE_STATS[] = {{"Timestamp", U32},
                                               {"RX attempt", U16},
                                               {"RX success", U16},
                                               {"RX unverified", U16},
                                               {"TX attempt", U16}};
}  // namespace layouts

// The code table, ordered by code.
inline constexpr std::array<LogCode, 17> errors = {{
    {0, "Internal test", layouts::INTERNAL_TEST},
    {1, "Factory reset", {}},
    {2, "Watchdog reset", layouts::WATCHDOG_RESET},
    {3, "System states", layouts::SYSTEM_STATES},
    {4, "MCU faults", layouts::MCU_FAULTS},
    {5, "Invalid key", {}},
    {6, "Application starts", layouts::APPLICATION_STARTS},
    {7, "Assertion failure", layouts::ASSERTION_FAILURE},
    {8, "Memory error", {}},
    {9, "Stack low in space", layouts::STACK_LOW},
    {10, "Stack overflow", layouts::STACK_OVERFLOW},
    {11, "Module ID", layouts::MODULE_ID},
    {CODE_RESET_REASON, "Reset reason", layouts::RESET_REASON},
    {13, "Periodic states dump", layouts::PERIODIC_STATES},
    {14, "Suspend mode enable", {}},
    {15, "Suspend mode disable", {}},
    {CODE_SATELLITE_STATS, "Satellite communication stats", layouts::SATELLITE_STATS},
}};

// Names of the values of code 12 (only that code; the reset-reason fields of codes 3 and 13 stay
// numbers).
inline constexpr std::array<std::string_view, 11> reset_reasons = {
    "Power cycle",
    "Hardware nRST",
    "Hardware watchdog",
    "Software reset",
    "System lockup",
    "Brownout (battery low)",
    "Others",
    "Software watchdog",
    "MCU fault",
    "User requested reset via SDK API",
    "System sleep failure",
};

constexpr bool codes_sit_at_their_index() {
    for (std::size_t i = 0; i + 1 < errors.size(); ++i)
        if (errors[i].code != i) return false;
    return errors.back().code == CODE_SATELLITE_STATS;
}
static_assert(codes_sit_at_their_index(), "find_log_code relies on this order");

// The table entry of `code`, or nullptr when the code is not listed.
constexpr const LogCode* find_log_code(std::uint16_t code) {
    // Codes 0..15 sit at their own index; 383 is the last entry.
    if (code < errors.size() - 1) return &errors[code];
    if (code == CODE_SATELLITE_STATS) return &errors.back();
    return nullptr;
}

}  // namespace tandrel::devlog
