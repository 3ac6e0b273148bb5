#pragma once
// The width of the terminal standard output goes to (terminal_width_<platform>.cpp).

namespace tandrel::cli {

// Columns of the terminal behind standard output; 0 when it is no terminal.
int terminal_columns();

}  // namespace tandrel::cli
