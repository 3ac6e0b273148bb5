#pragma once
// Ends the process as soon as `window` (or any widget inside it) has been painted once, and
// prints when that was ("painted NANOSECONDS" on the steady clock).
#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

#include <chrono>
#include <cstdio>

namespace tandrel::bench {

class FirstPaintExit : public QObject {
  public:
    using QObject::QObject;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint && !_painted) {
            // The moment of the first paint on the steady clock, which every process shares
            // (CLOCK_MONOTONIC): the benchmark times exec to it, not to the exit that follows.
            _painted = true;
            const auto now = std::chrono::steady_clock::now().time_since_epoch();
            std::printf("painted %lld\n", static_cast<long long>(
                                               std::chrono::nanoseconds(now).count()));
            std::fflush(stdout);
            QCoreApplication::exit(0);
        }
        return false;
    }

  private:
    bool _painted = false;
};

inline void exit_at_first_paint(QWidget& window) {
    auto* probe = new FirstPaintExit(&window);
    window.installEventFilter(probe);
}

}  // namespace tandrel::bench
