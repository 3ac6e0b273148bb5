#pragma once
// "-x": an interactive serial terminal on the module's port, run as a child process.
#include <string>

namespace tandrel::updater {

// The terminal program: $TANDREL_TERMINAL when set and not empty, else picocom.
std::string terminal_program();

// Runs the terminal on `port` at `baudrate` with bytes passed through unchanged in both
// directions, and waits until the user leaves it. Started with execvp, never through a shell.
// Ends the process with status 1 and a message when the program cannot be started.
void run_debug_terminal(const std::string& port, long long baudrate);

}  // namespace tandrel::updater
