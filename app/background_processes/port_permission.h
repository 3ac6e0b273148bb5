#pragma once
// Serial ports the user may not open: on Linux they belong to the "dialout" group, and a user
// outside it gets "Permission denied". Says so, and how to fix it.
#include <QString>

namespace tandrel::app {

// True when the port exists but this user may not open it for reading and writing.
bool port_access_denied(const QString& port);

// "No permission to open <port>. ..." with the two fixes: the dialout group, or the udev rule.
QString port_permission_advice(const QString& port);

}  // namespace tandrel::app
