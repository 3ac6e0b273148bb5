/*
 * Measures the visible console window, not its scroll buffer; edges 0 and 79 give 80.
 */
#include <windows.h>

#include "tools/cli/terminal_width.h"

namespace tandrel::cli {

int terminal_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

}  // namespace tandrel::cli
