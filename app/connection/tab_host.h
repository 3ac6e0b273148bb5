#pragma once
// What a tab's controller asks of the window that hosts it: the activity console, the state
// table, error boxes, the chosen port, and the steps of other tabs that a run goes through. The
// window forwards those, so no controller needs another one.
#include <optional>
#include <utility>

#include <QJsonObject>
#include <QString>

#include "app/connection/connection_state.h"
#include "engine/run_text.h"

namespace tandrel::app {

class TabHost {
  public:
    virtual ~TabHost() = default;

    // ---- the window ----
    // The only writer of the activity console.
    virtual void activity_log(const QString& text, bool show_in_status = true) = 0;
    // Console text that starts on a line of its own.
    virtual void activity_log_line(const QString& text, bool show_in_status = true) = 0;
    virtual void set_ui_state(UiState new_state) = 0;
    virtual void update_ui_state() = 0;
    // The error's console line and its box.
    virtual void show_error(const QString& text) = 0;
    // A modal error box about the unit; the panel keeps its ID while the box is open.
    virtual void display_unit_error(const QString& text) = 0;
    virtual void show_status_message(const QString& text) = 0;
    // The port chosen in the device list ("Auto" or a port path) and its detail; none when the
    // list offers nothing to connect to.
    virtual std::optional<std::pair<QString, QJsonObject>> chosen_port() const = 0;

    // ---- the connection panel ----
    virtual void boot_device() = 0;

    // ---- the Update tab ----
    virtual void clear_verdict() = 0;
    // The unit's verdict and a box: what failed, how far it got, what to do next.
    virtual void report_unit_failure(const engine::RunSummary& record, const QString& how_far,
                                     const QString& next) = 0;

    // ---- the Device Logs tab ----
    // Where a purge keeps the module's log first, and the purge itself; the reason when the copy
    // could not be kept (then nothing is purged).
    virtual QString safe_purge_copy_path() const = 0;
    virtual std::optional<QString> start_log_purge(const QString& copy_path) = 0;
    // The safety copy the last start_log_purge kept; no path when the log was empty.
    virtual history::LogPurge purge_copy() const = 0;
};

}  // namespace tandrel::app
