// tandrel: the desktop application.
#include <cstdio>
#include <cstring>
#include <string>

#include <QApplication>

#include "app/shell/main_window.h"
#include "app/shell/quit_signals.h"
#include "app/shell/start_up.h"
#include "common/logging.h"
#include "common/version.h"

namespace {

// Qt aborts with a core dump when it finds no display; say what is wrong instead.
bool display_available() {
#if defined(Q_OS_LINUX)
    return !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
#else
    return true;
#endif
}

constexpr const char* HELP =
    "usage: tandrel [-h] [--version] [Qt options]\n"
    "\n"
    "Zentrik Tandrel: finds Zentrik devices among the serial ports, programs their modules' "
    "firmware,\nreads and purges their event logs and updates the BLE adapter of a Corvane "
    "device.\n"
    "\n"
    "options:\n"
    "  -h, --help  show this help message and exit\n"
    "  --version   show program's version number and exit\n"
    "\n"
    "Qt's own options (such as -platform NAME or -style NAME) are passed to Qt. Settings are "
    "kept in\n~/.config/Zentrik/Tandrel.conf, the activity log in ~/.local/state/tandrel/.\n";

// --help and --version are answered without a display, so scripts and man-page tools can ask.
bool answered_help_or_version(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::fputs(HELP, stdout);
            return true;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fputs((tandrel::version_line("tandrel") + "\n").c_str(), stdout);
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Diagnostics: WARNING and above to standard error, one process-wide format.
    tandrel::logging::setup();
    if (answered_help_or_version(argc, argv)) return std::fflush(stdout) == 0 ? 0 : 1;
    if (!display_available()) {
        std::fputs(
            "tandrel: no display available (DISPLAY and WAYLAND_DISPLAY are unset). Start it "
            "from a desktop session, over ssh -X, or under a virtual display (xvfb-run -a "
            "tandrel).\n",
            stderr);
        return 1;
    }
    QApplication app(argc, argv);

    // Installed before the window exists: a signal that arrives meanwhile waits in the event
    // loop and then closes the window the normal way (settings saved, workers stopped).
    tandrel::app::QuitSignals quit_signals;
    QObject::connect(&quit_signals, &tandrel::app::QuitSignals::quit_requested, &app,
                     [] { QApplication::closeAllWindows(); });

    const auto theme = tandrel::app::prepare_application();

    tandrel::app::MainWindow window;
    window.show();
    return QApplication::exec();
}
