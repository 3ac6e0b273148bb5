#pragma once
// Ends the process as soon as `window` (or any widget inside it) has been painted once.
#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

namespace tandrel::bench {

class FirstPaintExit : public QObject {
  public:
    using QObject::QObject;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) QCoreApplication::exit(0);
        return false;
    }
};

inline void exit_at_first_paint(QWidget& window) {
    auto* probe = new FirstPaintExit(&window);
    window.installEventFilter(probe);
}

}  // namespace tandrel::bench
