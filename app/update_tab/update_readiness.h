#pragma once
// Why Update Device cannot be pressed now, in the user's words; empty when it can. The button's
// tooltip and the status bar say it, so a greyed button is never a riddle.
#include <QString>

#include "app/connection/connection_state.h"

namespace tandrel::app {

struct UpdateReadiness {
    UiState state = UiState::DISCONNECTED;
    bool station_running = false;
};

QString update_blocked_reason(const UpdateReadiness& r);

}  // namespace tandrel::app
