/*
 * Asks the system whether this user may read and write a port's device node, and words the advice
 * for when that is refused.
 */
#include "app/background_processes/port_permission.h"

#include <unistd.h>

#include <cerrno>

namespace tandrel::app {

bool port_access_denied(const QString& port) {
    const QByteArray path = port.toLocal8Bit();
    if (::access(path.constData(), R_OK | W_OK) == 0) return false;
    // A missing port fails with ENOENT and gives false; only a permission refusal counts.
    return errno == EACCES || errno == EPERM;
}

QString port_permission_advice(const QString& port) {
    return QStringLiteral(
               "No permission to open %1. Add your user to the \"dialout\" group "
               "(sudo usermod -aG dialout $USER, then log out and back in), or install "
               "Tandrel's udev rule 60-tandrel.rules (cmake --install puts it in place; "
               "then unplug and replug the device).")
        .arg(port);
}

}  // namespace tandrel::app
