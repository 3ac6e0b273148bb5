#pragma once
// The "-k" listing: every serial port with the name of its catalogue entry.
#include <string>

#include "tools/device/catalogue.h"

namespace tandrel::updater {

// "Port" and one line per port, paths padded to the longest path plus 2 (2 with no ports), a
// blank, then "Description" / the entry's display name. Every line ends with a line end. Control
// characters in a name are shown escaped ("\n", "\x1b", "\u009b").
std::string format_port_table(const tandrel::device::PortMap& ports);

}  // namespace tandrel::updater
