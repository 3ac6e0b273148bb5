#include "app/update_tab/update_readiness.h"

namespace tandrel::app {

QString update_blocked_reason(const UpdateReadiness& r) {
    // The station holds every port: that is the first thing to undo.
    if (r.station_running) {
        return QStringLiteral(
            "The production station is running: stop it on the Station tab to update a device "
            "here.");
    }
    switch (r.state) {
        case UiState::DISCONNECTED:
        case UiState::CONNECTING:
        case UiState::DISCONNECTING:
            return QStringLiteral("No device connected: choose one in the list and press Connect.");
        case UiState::PROGRAMMING:
            return QStringLiteral("An update is in progress.");
        case UiState::BOOTING:
            return QStringLiteral(
                "The device is running its application: disconnect and connect it again to "
                "update it.");
        case UiState::LOG_PROCESSING:
            return QStringLiteral("The device log is being read or purged: wait for it to end.");
        case UiState::CONNECTED:
            break;
    }
    // Connected and idle: pressing it with no file chosen says "No updates selected".
    return {};
}

}  // namespace tandrel::app
