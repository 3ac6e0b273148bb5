#pragma once
// The one name of this application's settings store (QSettings organisation and application),
// shared by the window, the downloads and the sign-in.

namespace tandrel::app {

inline constexpr const char* SETTINGS_ORGANISATION = "Zentrik";
inline constexpr const char* SETTINGS_APPLICATION = "Tandrel";

}  // namespace tandrel::app
