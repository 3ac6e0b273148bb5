#pragma once
// Connection state of the main window.

namespace tandrel::app {

enum class UiState {
    DISCONNECTED = 0,
    CONNECTING = 1,
    CONNECTED = 2,
    DISCONNECTING = 3,
    PROGRAMMING = 4,
    BOOTING = 5,
    LOG_PROCESSING = 6,
};

}  // namespace tandrel::app
