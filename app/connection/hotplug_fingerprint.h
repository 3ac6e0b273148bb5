#pragma once
// A cheap sign that the set of serial ports may have changed: the modification times of the
// folders where ports appear and vanish (device nodes, pseudo-terminals, registered simulated
// ports). Two stats instead of a walk of every tty in sysfs, so an idle window costs nothing.
#include <QByteArray>

namespace tandrel::app {

QByteArray hotplug_fingerprint();

}  // namespace tandrel::app
