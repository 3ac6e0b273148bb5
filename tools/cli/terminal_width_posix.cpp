/*
 * Asks the terminal driver for standard output's column count, giving 0 on failure.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include "tools/cli/terminal_width.h"

namespace tandrel::cli {

int terminal_columns() {
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) return ws.ws_col;
    return 0;
}

}  // namespace tandrel::cli
