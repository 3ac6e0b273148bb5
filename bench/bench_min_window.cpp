// The yardstick for the window's start: a minimal Qt Widgets window that exits once painted.
#include <QApplication>
#include <QLabel>
#include <QTimer>

#include "bench/first_paint_exit.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QLabel window(QStringLiteral("Hello"));
    tandrel::bench::exit_at_first_paint(window);
    window.show();
    return QApplication::exec();
}
