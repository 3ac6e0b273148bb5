#pragma once
// One decoded record of the module's event log.
#include <optional>
#include <string>

namespace tandrel::devlog {

// Each field is either text or absent; absent is not the same as empty text (an absent key and an
// empty key render alike, but the table view and the tests tell them apart).
struct LogEntry {
    std::optional<std::string> timestamp;  // "2023-11-14 22:13:20 UTC"
    std::optional<std::string> key;        // event name
    std::optional<std::string> detail;     // lines separated by '\n', none at the end

    bool operator==(const LogEntry&) const = default;
};

}  // namespace tandrel::devlog
