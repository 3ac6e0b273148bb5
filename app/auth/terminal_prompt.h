#pragma once
// Asking the user for the device-manager user name and password.
#include <string>

namespace tandrel::app::zentrik_auth {

class Prompter {
  public:
    virtual ~Prompter() = default;
    // Throws SignInRequiredError when the user cannot be asked or gives no answer, so that a
    // sign-in never goes ahead with empty input.
    virtual std::string get_username() = 0;
    virtual std::string get_password() = 0;
};

inline constexpr const char* USERNAME_PROMPT = "Device manager username: ";
inline constexpr const char* PASSWORD_PROMPT = "Password: ";
inline constexpr const char* NO_TERMINAL_TEXT =
    "There is no terminal to ask for the device manager user name and password; run "
    "\"tandrel-auth login\" in a terminal.";

// Asks nobody: what a program without a terminal (the window) signs in with. Only a kept sign-in
// works there.
class NoPrompter : public Prompter {
  public:
    std::string get_username() override;
    std::string get_password() override;
};

// The process's controlling terminal (terminal_prompt.cpp: in the commands' link, not the
// window's). The user name prompt goes to standard error and the answer
// comes from standard input; the password is read from the terminal itself with echo off. Without
// a controlling terminal nothing is prompted and nothing is read.
class TerminalPrompter : public Prompter {
  public:
    std::string get_username() override;
    // While echo is off, SIGINT, SIGTERM, SIGHUP and SIGQUIT first restore the terminal, then
    // take their earlier action. (A process that blocks those signals and answers them on a
    // thread of its own must restore the terminal itself: restore_terminal().)
    std::string get_password() override;
};

// Whether the process has a controlling terminal it can open.
bool has_terminal();

// Puts echo back if a password prompt turned it off; safe to call at any time, from any thread.
void restore_terminal();

}  // namespace tandrel::app::zentrik_auth
