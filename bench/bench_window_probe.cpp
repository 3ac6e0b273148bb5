// Tandrel's window started the way the application starts it, exiting once painted.
#include <QApplication>

#include "app/shell/main_window.h"
#include "app/shell/start_up.h"
#include "bench/first_paint_exit.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const auto theme = tandrel::app::prepare_application();
    tandrel::app::MainWindow window;
    tandrel::bench::exit_at_first_paint(window);
    window.show();
    return QApplication::exec();
}
